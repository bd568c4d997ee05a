/*
 * Judges port names, makes them printable and reads a list of them from a text file. readPortsFile
 * reduces each line to a name, lets portNameProblem judge it and puts a refused one into its error
 * through quotedPortName. Both of these walk a name by utf8SequenceLength, where 0 marks bytes
 * that are no valid sequence, so positions and the length limit count characters, not bytes.
 */
#include "app/PortNames.h"

#include "app/TextFile.h"
#include "platform/Error.h"

#include <algorithm>
#include <cstdio>

namespace brivan {

namespace {

std::string hexByte(unsigned char b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

bool isControl(unsigned char b) {
    return b < 0x20 || b == 0x7F;
}

} // namespace

std::string portNameProblem(std::string_view name) {
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < name.size(); ++characters) {
        const auto b = static_cast<unsigned char>(name[pos]);
        if (isControl(b))
            return "a control character (" + hexByte(b) + ") at character " +
                   std::to_string(characters + 1);
        const std::size_t length = utf8SequenceLength(name, pos);
        if (length == 0) return "not UTF-8 at character " + std::to_string(characters + 1);
        pos += length;
    }
    // Tested after the walk, so a control character or bad UTF-8 in an overlong name is reported
    // first.
    if (characters > kMaxPortNameLength)
        return std::to_string(characters) + " characters, more than " +
               std::to_string(kMaxPortNameLength);
    return {};
}

std::string quotedPortName(std::string_view name) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < name.size();) {
        const auto b = static_cast<unsigned char>(name[pos]);
        // Length 0 sends a control character down the same path as an invalid byte: one byte is
        // escaped and the walk resumes at the next.
        const std::size_t length = isControl(b) ? 0 : utf8SequenceLength(name, pos);
        if (length == 0) {
            char text[8];
            std::snprintf(text, sizeof text, "\\x%02X", b);
            out += text;
            ++pos;
        } else {
            out.append(name.substr(pos, length));
            pos += length;
        }
    }
    return out + "\"";
}

std::vector<std::string> readPortsFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw Error("no ports in " + path.string() + " (a folder)");
    const std::string text = readTextFile(path, kMaxPortsFileSize).text;

    std::vector<std::string> ports;
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        // Counted before a line can be skipped, so the number in an error matches the file.
        ++lineNumber;
        // On a last line without a line feed, min turns npos into the text's size; start then
        // passes the end and the loop stops.
        const auto end = std::min(text.find('\n', start), text.size());
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        line = line.substr(0, line.find('#'));
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) continue;
        const auto last = line.find_last_not_of(" \t\r");
        const auto name = line.substr(first, last - first + 1);
        if (const auto problem = portNameProblem(name); !problem.empty())
            throw Error(path.string() + " line " + std::to_string(lineNumber) + ": " + problem +
                        ": " + quotedPortName(name));
        ports.emplace_back(name);
    }
    if (ports.empty()) throw Error("no ports in " + path.string());
    return ports;
}

} // namespace brivan
