/*
 * Keeps the flash content in one byte vector that covers the whole address space the part answers
 * in, so reads need no address translation. A part that wraps has its content stored once per
 * repeat: erase and program change the lowest or the addressed copy, then mirror brings the others
 * in line, and load does the same for a whole image. Code that changes m_bytes must keep the
 * repeats equal, because isBlank, md5 and bytes() read whichever copy the address falls in. save
 * writes only the first copy.
 */
#include "sim/NorFlash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace brivan::sim {

namespace {

// Size 0, a size that is no power of two and one of kAddressSpace or more get a vector of exactly
// that size, without repeats. 0x100000 & 0x0FFFFF is 0, so a 1 MB part wraps and shows four times
// in 4 MB.
bool wraps(std::uint32_t size) {
    return size != 0 && size < NorFlash::kAddressSpace && (size & (size - 1)) == 0;
}

} // namespace

NorFlash::NorFlash(std::uint32_t size)
    : m_physical(size), m_bytes(wraps(size) ? kAddressSpace : size, 0xFF) {}

void NorFlash::mirror(std::uint64_t from, std::uint64_t to) {
    if (m_physical == m_bytes.size()) return;
    for (std::uint64_t a = from; a < to; ++a) {
        const std::uint8_t value = m_bytes[a];
        // Starts at the lowest copy, so repeats below `a` are updated too: on a 1 MB part, a =
        // 0x250000 writes 0x050000, 0x150000, 0x250000 and 0x350000.
        for (std::uint64_t copy = a % m_physical; copy < m_bytes.size(); copy += m_physical)
            m_bytes[copy] = value;
    }
}

bool NorFlash::contains(std::uint32_t address, std::uint64_t length) const {
    // The sum is 64 bits wide, so a range near the top of the 32-bit space cannot wrap round and
    // seem to fit.
    return std::uint64_t{address} + length <= m_bytes.size();
}

void NorFlash::erase(std::uint32_t address, std::uint32_t length) {
    if (address >= m_bytes.size()) return;
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{address} + length, size());
    std::fill(m_bytes.begin() + address, m_bytes.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
    mirror(address, end);
}

void NorFlash::program(std::uint32_t address, std::span<const std::uint8_t> data) {
    // Each byte through its repeat at the lowest address: programming it twice in one call
    // (an image that reaches past the part's end) ANDs both, as the part would.
    std::size_t i = 0;
    for (; i < data.size() && address + i < m_bytes.size(); ++i)
        m_bytes[(address + i) % m_physical] &= data[i];
    if (m_physical == m_bytes.size()) return;
    const std::uint64_t end = std::uint64_t{address} + i;
    if (end - address >= m_physical) {
        mirror(0, m_physical);
        return;
    }
    // The new values are in the lowest copy only, so each address is folded into it before
    // mirroring; mirroring from `address` itself would spread the old byte.
    for (std::uint64_t a = address; a < end; ++a) mirror(a % m_physical, a % m_physical + 1);
}

bool NorFlash::isBlank(std::uint32_t address, std::uint32_t length) const {
    if (!contains(address, length)) return false;
    const auto first = m_bytes.begin() + address;
    return std::all_of(first, first + length, [](std::uint8_t b) { return b == 0xFF; });
}

std::array<std::uint8_t, 16> NorFlash::md5(std::uint32_t address, std::uint32_t length) const {
    std::array<std::uint8_t, 16> digest{};
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    unsigned int n = 0;
    const std::uint32_t end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{address} + length, m_bytes.size()));
    // An address past the end gives begin == end, hence the digest of no data.
    const std::uint32_t begin = std::min(address, end);
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx.get(), m_bytes.data() + begin, end - begin);
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &n);
    return digest;
}

bool NorFlash::load(const std::string& path, bool& existed, std::string& error) {
    std::error_code ec;
    existed = std::filesystem::exists(path, ec);
    if (!existed) return true;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::vector<std::uint8_t> content((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    if (content.size() > m_physical) {
        error = path + " holds " + std::to_string(content.size()) + " bytes, more than the " +
                std::to_string(m_physical) + " bytes of flash";
        return false;
    }
    // The checks come first, so a refused file leaves the content as it was; an accepted one
    // replaces all of it, also beyond its own length.
    std::fill(m_bytes.begin(), m_bytes.end(), 0xFF);
    std::copy(content.begin(), content.end(), m_bytes.begin());
    mirror(0, m_physical);
    return true;
}

bool NorFlash::save(const std::string& path, std::string& error) const {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(m_bytes.data()),
                  static_cast<std::streamsize>(m_physical));
        if (!out) {
            error = "cannot write " + temp;
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace brivan::sim
