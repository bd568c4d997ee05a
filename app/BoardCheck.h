#pragma once
// The check for the first person with a board: what a board and its link are before the first
// update, through the same commands the run uses, writing nothing to the flash.

#include "link/uEsp.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brivan {

class TStub;

// A flash region an image would occupy.
struct CheckRegion {
    std::string name; // the image's file name
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

// Connects, identifies the chip and its MAC, reads the UART clock divider the ROM left (it tells
// the ROM's clock) and judges the fast rate against it, raises the baud rate to fastBaud, reads
// the flash's ID and size and the watchdogs' enable bits, reads the MD5 of each region through
// the ROM loader, checks the ROM routines our stub calls, starts the stub and reads its
// greeting, sends it a whole data frame with no write announced (it must arrive intact), reads
// the MD5 of each region again through the stub; then resets the chip into its firmware and
// closes the port. A stub left running by an earlier run (no reset wiring) is recognised and
// the checks go through it. Sends no command that erases or writes flash. Each finding goes to
// `line` as one line; a failed check ends its line with "FAILED" and the next check still runs.
// Returns true when every check passed. Throws what loading the stub image throws (before the
// port opens).
bool checkBoard(const EspLink& link, TStub& stub, const std::vector<CheckRegion>& regions,
                std::uint32_t fastBaud, const std::function<void(const std::string&)>& line);

} // namespace brivan
