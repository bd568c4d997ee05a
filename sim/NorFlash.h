#pragma once
// The simulated board's SPI NOR flash: erasing sets bytes to 0xFF, programming can only clear
// bits, so writing over data that was not erased leaves the AND of old and new.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brivan::sim {

class NorFlash {
public:
    static constexpr std::uint32_t kSectorSize = 0x1000;
    static constexpr std::uint32_t kBlockSize = 0x10000;

    // The address space a chip drives its flash with, whatever the part holds.
    static constexpr std::uint32_t kAddressSpace = 4 * 1024 * 1024;

    // A blank (all 0xFF) flash of `size` bytes. A part of a power-of-two size smaller than
    // kAddressSpace ignores the upper address bits: it answers in the whole address space, and
    // every address reaches the byte at address modulo its size.
    explicit NorFlash(std::uint32_t size);

    // The address space it answers in; physicalSize() is what the part holds.
    std::uint32_t size() const { return static_cast<std::uint32_t>(m_bytes.size()); }
    std::uint32_t physicalSize() const { return m_physical; }
    // The whole address space: a wrapping part shows its content once per repeat.
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
    // True when [address, address + length) lies inside the flash.
    bool contains(std::uint32_t address, std::uint64_t length) const;

    // Both clip to the flash; callers check the range first where a device would refuse.
    void erase(std::uint32_t address, std::uint32_t length);
    void program(std::uint32_t address, std::span<const std::uint8_t> data);

    bool isBlank(std::uint32_t address, std::uint32_t length) const;
    std::array<std::uint8_t, 16> md5(std::uint32_t address, std::uint32_t length) const;

    // Loads a flash image of at most physicalSize() bytes: a shorter file leaves the rest blank. Returns false with `error` set
    // when the file cannot be read or is larger than the flash. A missing file is not an error
    // (the flash stays blank) and sets `existed` to false.
    bool load(const std::string& path, bool& existed, std::string& error);
    // Writes what the part holds to `path` through a temporary file, so that a reader never sees a
    // half-written image.
    bool save(const std::string& path, std::string& error) const;

private:
    // Copies [from, to) of the address space to its other repeats.
    void mirror(std::uint64_t from, std::uint64_t to);

    std::uint32_t m_physical;
    std::vector<std::uint8_t> m_bytes;
};

} // namespace brivan::sim
