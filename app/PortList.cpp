/*
 * Turns system port names and NetPorts entries into pairs of the name to open and the text to
 * show. portChoices builds each pair through systemPortChoice or netPortChoice and sorts the list
 * by the shown text. selectPortChoice compares the names to open instead, and the index it returns
 * counts positions in the list as it was passed, so it must be asked after sorting.
 */
#include "app/PortList.h"

#include "diag/StrNatComp.h"

#include <algorithm>

namespace brivan {

namespace {

constexpr std::string_view kDevicePrefix = "/dev/";
constexpr std::string_view kNetworkPrefix = "rfc2217://";

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::string withoutPrefix(std::string_view name, std::string_view prefix) {
    // A name that is nothing but the prefix keeps it: an empty entry would be no choice at all.
    if (name.size() > prefix.size() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
    return std::string(name);
}

} // namespace

PortChoice systemPortChoice(const std::string& name) {
    return {name, withoutPrefix(name, kDevicePrefix)};
}

PortChoice netPortChoice(std::string_view entry) {
    // The address holds no '=' of its own before "://", so the first '=' ends a label.
    const auto equals = entry.find('=');
    const auto scheme = entry.find("://");
    if (equals != std::string_view::npos && (scheme == std::string_view::npos || equals < scheme)) {
        const auto label = trimmed(entry.substr(0, equals));
        const auto address = trimmed(entry.substr(equals + 1));
        // With an empty label, as in "=host:1", the part behind the '=' goes on as a bare address.
        if (!label.empty()) return {std::string(address), std::string(label)};
        entry = address;
    }
    const auto address = trimmed(entry);
    return {std::string(address), withoutPrefix(address, kNetworkPrefix)};
}

std::vector<PortChoice> portChoices(const std::vector<std::string>& systemPorts,
                                    const std::vector<std::string>& netPorts) {
    std::vector<PortChoice> choices;
    for (const auto& name : systemPorts)
        choices.push_back(systemPortChoice(name));
    for (const auto& entry : netPorts)
        choices.push_back(netPortChoice(entry));
    // Stable, so entries shown alike keep their order, system ports before network ones.
    std::stable_sort(choices.begin(), choices.end(), [](const auto& a, const auto& b) {
        return NaturalCompare(a.shown, b.shown, false) < 0;
    });
    return choices;
}

int selectPortChoice(const std::vector<PortChoice>& choices, const std::string& wanted) {
    std::vector<std::string> names;
    for (const auto& c : choices)
        names.push_back(c.name);
    return selectPort(names, wanted);
}

} // namespace brivan
