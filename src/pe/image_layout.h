#pragma once
// Lays a PE file out the way the loader maps it as an image: the headers,
// every section at its virtual address, zeros everywhere else.

#include <cstdint>
#include <optional>
#include <vector>

#include "pe/byte_view.h"

namespace corvalent::pe {

inline constexpr std::uint32_t kPageSize = 0x1000;

// The value rounded up to a multiple of `alignment`, a power of two.
constexpr std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}
constexpr std::uint64_t PageUp(std::uint64_t value) { return RoundUp(value, kPageSize); }

// Nothing when the file is not a PE image that could be mapped.
std::optional<std::vector<std::uint8_t>> LayOutAsImage(ByteView file);

}  // namespace corvalent::pe
