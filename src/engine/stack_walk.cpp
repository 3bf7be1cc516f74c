/*
 * Reads the copied stack for both walks and tells the 32-bit one whether its thread stands on a
 * return.
 */
#include "engine/stack_walk.h"

namespace corvalent {

std::optional<std::uint64_t> StackCopy::Read(std::uint64_t address, std::uint32_t width) const {
    // Below base, the unsigned subtraction would wrap to a huge offset.
    if (address < base) return std::nullopt;
    const pe::ByteView view(bytes);
    if (width == 4) return view.Read<std::uint32_t>(address - base);
    if (width == 8) return view.Read<std::uint64_t>(address - base);
    return std::nullopt;
}

bool StandsOnReturn(std::uint64_t address, CodeOracle& code) {
    const CleanCode* clean = code.CleanCodeAt(address);
    if (clean == nullptr) return false;
    const auto opcode = clean->image->Bytes().Read<std::uint8_t>(address - clean->base);
    // An empty optional equals neither opcode, so a failed read gives false.
    return opcode == 0xC3 || opcode == 0xC2;
}

}  // namespace corvalent
