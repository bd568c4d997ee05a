#pragma once
// The port list's entries: the name a run opens and the settings keep, and the shorter text a
// person reads in a list 88 pixels wide.

#include <string>
#include <string_view>
#include <vector>

namespace brivan {

struct PortChoice {
    std::string name;  // what the run opens and ComPort keeps: /dev/ttyUSB0, rfc2217://host:port
    std::string shown; // what the list shows: ttyUSB0, the NetPorts label, host:port

    bool operator==(const PortChoice&) const = default;
};

// A system port: its name without the fixed "/dev/" in front.
PortChoice systemPortChoice(const std::string& name);
// A NetPorts entry, "label=address" or a bare address: the label, or the address without its
// "rfc2217://", is shown. Blanks around label and address are dropped.
PortChoice netPortChoice(std::string_view entry);

// The system ports and the NetPorts entries, sorted in natural order of what is shown,
// ignoring letter case.
std::vector<PortChoice> portChoices(const std::vector<std::string>& systemPorts,
                                    const std::vector<std::string>& netPorts);

// The entry to select: the one whose name equals wanted, ignoring letter case; 0 when there is
// none; -1 when the list is empty.
int selectPortChoice(const std::vector<PortChoice>& choices, const std::string& wanted);

} // namespace brivan
