/*
 * Scans the built-in images for an exact name; an empty name never matches an entry.
 */
#include "flash/StubImages.h"

namespace brivan {

std::optional<std::span<const std::uint8_t>> carriedStubImage(std::string_view name) {
    for (const EmbeddedImage& image : kEmbeddedStubImages)
        if (!name.empty() && image.name == name) return image.bytes;
    return std::nullopt;
}

} // namespace brivan
