/*
 * Turns the JSON text of a stub image into the entry, code and data that TStub holds. InitStub
 * picks the text (a file in the override folder goes before the carried image), parses it into a
 * local ImageFields and copies that into the public fields only once nothing can be refused any
 * more. Base64 segments pass through base64Decode on the way. The rules on whether an image can
 * run sit in imageFault, which is applied twice: while parsing, without a block size, and again in
 * check, once the caller knows the chip's RAM block size.
 */
#include "flash/uStub.h"

#include "diag/uDebug.h"
#include "flash/StubImages.h"
#include "platform/Error.h"

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <iterator>

namespace brivan {

namespace {

// Gives 0 to 63, or -1 for a character outside the alphabet. '=' is also -1, so base64Decode has
// to handle padding before it asks here.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Names the first reason why the image cannot run, or returns an empty text. Without ramBlock
// the block size is not judged (the chip is not known yet).
std::string imageFault(std::uint32_t entry, std::uint32_t textStart, std::size_t textSize,
                       std::size_t dataSize, std::optional<std::uint32_t> ramBlock) {
    // Tested first: with no code the range in the message below would end one byte before it
    // starts.
    if (textSize == 0) return "the code segment is empty";
    // The ROM jumps to the entry whatever is there; outside the loaded code the chip crashes.
    const std::uint64_t textEnd = std::uint64_t{textStart} + textSize;
    // The end is exclusive and kept in 64 bits: code of 0x20 bytes at 0xFFFFFFF0 ends at
    // 0x100000010, which in 32 bits would wrap to 0x10 and refuse every entry.
    if (entry < textStart || entry >= textEnd) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "entry 0x%08X lies outside the code at 0x%08X..0x%08llX",
                      static_cast<unsigned>(entry), static_cast<unsigned>(textStart),
                      static_cast<unsigned long long>(textEnd - 1));
        return buf;
    }
    if (ramBlock) {
        if (*ramBlock == 0) return "the chip's RAM block size is 0";
        // Only the data must fit a single block, and an exact fit passes: with blocks of 6144
        // bytes, 6144 are accepted and 6145 refused.
        if (dataSize > *ramBlock)
            return "the data segment of " + std::to_string(dataSize) +
                   " bytes does not fit one RAM block of " + std::to_string(*ramBlock) + " bytes";
    }
    return {};
}

} // namespace

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    // Empty text passes this test and decodes to an empty vector, which is not the same as the
    // nullopt for broken text.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int v = 0;
            // A '=' leaves v at 0, so it still shifts six zero bits into the group and the real
            // bits keep their places.
            if (c == '=') {
                // Padding only fills the last one or two places of the last group.
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                ++padding;
            } else {
                v = base64Value(c);
                // A character after padding within the group is refused too, as in "QQ=A".
                if (v < 0 || padding > 0) return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        // The group holds 24 bits, first byte on top. "QUI=" gives the values 16, 20, 8, 0, so the
        // group is 0x414200; with one padding mark 0x41 and 0x42 are kept and the last byte is
        // dropped.
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

// Only a reference to debug is kept, so it must outlive this object.
TStub::TStub(TDebug& debug, std::filesystem::path overrideDir)
    : m_debug(debug), m_overrideDir(std::move(overrideDir)) {}

std::string_view TStub::resourceName(ChipType chipType) {
    switch (chipType) {
    case ChipType::Esp32:
        return "STUB_ESP32";
    case ChipType::Esp32S2:
        return "STUB_S2";
    case ChipType::Esp32S3:
        return "STUB_S3";
    case ChipType::Esp32C3:
        return "STUB_C3";
    }
    return {};
}

namespace {

// The image's JSON text from the override folder when it holds one, else the carried one;
// `from` becomes where it came from.
std::vector<std::uint8_t> imageText(const std::string& name,
                                    const std::filesystem::path& overrideDir, std::string& from) {
    const std::string notFound = "Ressource " + name + " nicht gefunden";
    std::vector<std::uint8_t> bytes;
    from = name;
    std::filesystem::path file;
    std::error_code ec;
    if (!overrideDir.empty()) file = overrideDir / (name + ".json");
    // With the error code overload a path that cannot be examined counts as no file instead of
    // throwing, and the carried image is used.
    if (!file.empty() && std::filesystem::is_regular_file(file, ec)) {
        from = file.string();
        std::ifstream in(file, std::ios::binary);
        // A file that exists but does not open is an error; falling back here would silently run a
        // different image from the one put in the folder.
        if (!in) throw Error("Stub " + from + ": the file cannot be read");
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        const auto carried = carriedStubImage(name);
        if (!carried) throw Error(notFound);
        bytes.assign(carried->begin(), carried->end());
    }
    return bytes;
}

// What an image file holds, checked field by field; every error text starts with `prefix`.
struct ImageFields {
    std::uint32_t entry = 0;
    std::uint32_t text = 0;
    std::uint32_t data = 0;
    bool standIn = false;
    std::vector<std::uint32_t> romEntries;
    std::vector<std::uint8_t> textBytes;
    std::vector<std::uint8_t> dataBytes;
};

std::uint32_t jsonAddress(const nlohmann::json& doc, const char* key, const std::string& prefix) {
    const auto it = doc.find(key);
    if (it != doc.end() && it->is_number_integer()) {
        // The parser stores non-negative integers as unsigned and negative ones as signed, so each
        // is compared in its own type. Read as unsigned, -1 would become a huge number; 4294967296
        // is refused as one too many.
        const bool inRange = it->is_number_unsigned() ? it->get<std::uint64_t>() <= 0xFFFFFFFFu
                                                      : it->get<std::int64_t>() >= 0 &&
                                                            it->get<std::int64_t>() <= 0xFFFFFFFF;
        if (inRange) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    throw Error(prefix + "\"" + key + "\" is missing or not a 32-bit address");
}

std::vector<std::uint8_t> jsonSegment(const nlohmann::json& doc, const char* key,
                                      const std::string& prefix) {
    const auto it = doc.find(key);
    // A missing segment counts as empty. That is allowed for "data", while an empty "text" is
    // refused by imageFault at the end of parseImage.
    if (it == doc.end()) return {};
    if (!it->is_string()) throw Error(prefix + "\"" + key + "\" is not a base64 text");
    auto decoded = base64Decode(it->get_ref<const std::string&>());
    if (!decoded) throw Error(prefix + "\"" + key + "\" is not valid base64");
    return std::move(*decoded);
}

ImageFields parseImage(const std::vector<std::uint8_t>& bytes, const std::string& prefix) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::parse_error& e) {
        throw Error(prefix + "not valid JSON (byte " + std::to_string(e.byte) + ")");
    }
    // Valid JSON such as [] would otherwise be reported as a missing "entry".
    if (!doc.is_object()) throw Error(prefix + "not a JSON object");

    ImageFields image;
    image.entry = jsonAddress(doc, "entry", prefix);
    image.text = jsonAddress(doc, "text_start", prefix);
    image.data = jsonAddress(doc, "data_start", prefix);
    if (const auto it = doc.find("stand_in"); it != doc.end()) {
        if (!it->is_boolean()) throw Error(prefix + "\"stand_in\" is not true or false");
        image.standIn = it->get<bool>();
    }
    if (const auto it = doc.find("rom_entries"); it != doc.end()) {
        const auto notList = Error(prefix + "\"rom_entries\" is not a list of 32-bit addresses");
        if (!it->is_array()) throw notList;
        for (const auto& a : *it) {
            // Negative numbers are not stored as unsigned, so this one test refuses them along
            // with fractions and texts.
            if (!a.is_number_unsigned() || a.get<std::uint64_t>() > 0xFFFFFFFFu) throw notList;
            image.romEntries.push_back(static_cast<std::uint32_t>(a.get<std::uint64_t>()));
        }
    }
    image.textBytes = jsonSegment(doc, "text", prefix);
    image.dataBytes = jsonSegment(doc, "data", prefix);
    const std::string fault = imageFault(image.entry, image.text, image.textBytes.size(),
                                         image.dataBytes.size(), std::nullopt);
    if (!fault.empty()) throw Error(prefix + fault);
    return image;
}

} // namespace

void TStub::InitStub(ChipType chipType) {
    const std::string name(resourceName(chipType));
    if (name.empty()) throw Error("Ressource " + name + " nicht gefunden");
    std::string from;
    const std::vector<std::uint8_t> bytes = imageText(name, m_overrideDir, from);
    // All that can refuse the image happens before the first field is assigned, which keeps the
    // previous image whole when an Error is thrown.
    ImageFields image = parseImage(bytes, "Stub " + from + ": ");

    entryAddr = image.entry;
    textStart = image.text;
    dataStart = image.data;
    TextBytes = std::move(image.textBytes);
    DataBytes = std::move(image.dataBytes);
    source = from;
    standIn = image.standIn;
    romEntries = std::move(image.romEntries);

    m_debug.S("--- " + name + " ---");
    if (from != name) m_debug.S("File: " + from);
    m_debug.F("Entry: %0.8x", {entryAddr});
    m_debug.F(" Text: %0.8x  Size: %d", {textStart, static_cast<std::int64_t>(TextBytes.size())});
    m_debug.F(" Data: %0.8x  Size: %d", {dataStart, static_cast<std::int64_t>(DataBytes.size())});
}

// Judges the fields as they are now, since they are public and may have changed after InitStub.
// Before any image is loaded it throws "Stub (none): the code segment is empty".
void TStub::check(std::uint32_t ramBlock) const {
    const std::string fault =
        imageFault(entryAddr, textStart, TextBytes.size(), DataBytes.size(), ramBlock);
    if (!fault.empty()) throw Error("Stub " + (source.empty() ? "(none)" : source) + ": " + fault);
}

} // namespace brivan
