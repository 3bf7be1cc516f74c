#pragma once
// Lays a PE file out the way the loader maps it as an image: the headers,
// every section at its virtual address, zeros everywhere else.

#include <cstdint>
#include <optional>
#include <vector>

#include "pe/byte_view.h"

namespace corvalent::pe {

inline constexpr std::uint32_t kPageSize = 0x1000;

// Nothing when the file is not a PE image that could be mapped.
std::optional<std::vector<std::uint8_t>> LayOutAsImage(ByteView file);

}  // namespace corvalent::pe
