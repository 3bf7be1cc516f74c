#pragma once
// Random x86 bytes for decoder tests, biased toward prefixes and escapes so
// long and multi-byte-opcode forms occur often.

#include <array>
#include <cstdint>
#include <random>
#include <span>

namespace corvalent::testing {

inline void FillWithRandomCode(std::span<std::uint8_t> bytes, std::mt19937& random) {
    constexpr std::array<std::uint8_t, 16> kBiased{0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x2E, 0x48, 0x4F,
                                                   0x0F, 0x38, 0x3A, 0xC4, 0xC5, 0x62, 0x8F, 0x0F};
    for (std::uint8_t& byte : bytes) {
        const std::uint32_t draw = random();
        byte = (draw & 0x300) == 0 ? kBiased[draw & 15] : static_cast<std::uint8_t>(draw);
    }
}

}  // namespace corvalent::testing
