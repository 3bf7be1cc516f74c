#pragma once
// CRC-32 of IEEE 802.3: reflected, polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final complement.

#include <cstdint>
#include <span>

namespace corvalent {

class Crc32 {
public:
    void Update(std::span<const std::uint8_t> bytes);
    std::uint32_t Value() const { return ~state_; }

private:
    std::uint32_t state_ = 0xFFFFFFFFu;
};

std::uint32_t ComputeCrc32(std::span<const std::uint8_t> bytes);

}  // namespace corvalent
