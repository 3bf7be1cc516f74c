#pragma once
// The seam carries addresses and sizes as 64-bit values; this build's own
// pointers and SIZE_T may be narrower (i686), where larger values cannot be
// passed to the system at all.

#include <windows.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace corvalent::win32 {

inline std::optional<void*> ToPointer(std::uint64_t address) {
    if (address > std::numeric_limits<std::uintptr_t>::max()) return std::nullopt;
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

inline std::optional<SIZE_T> ToSize(std::uint64_t size) {
    if (size > std::numeric_limits<SIZE_T>::max()) return std::nullopt;
    return static_cast<SIZE_T>(size);
}

inline std::uint64_t ToAddress(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer);
}

}  // namespace corvalent::win32
