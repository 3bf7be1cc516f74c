#include "engine/module_scan.h"

#include <cstring>

namespace corvalent {

std::optional<std::uint64_t> ReadPointer(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::uint32_t size) {
    if (size > 8 || offset > buffer.size() || buffer.size() - offset < size) return std::nullopt;
    std::uint64_t value = 0;
    std::memcpy(&value, buffer.data() + offset, size);
    return value;
}

}  // namespace corvalent
