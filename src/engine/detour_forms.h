#pragma once
// The absolute-jump forms 64-bit hook libraries write (a rel32 jump cannot
// reach every address), and the relay stubs they jump through.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "target/pointer_reader.h"

namespace corvalent {

struct AbsoluteDetour {
    std::uint64_t destination = 0;
    std::uint32_t length = 0;  // the whole form, its embedded address included
    bool pushRet = false;      // push/mov/ret rather than a jump
};

// jmp [rip+0] followed by the address; mov reg, imm64 followed by jmp reg;
// push imm32, mov dword [rsp+4], imm32, ret. Nothing for other code.
std::optional<AbsoluteDetour> RecognizeAbsoluteDetour(std::span<const std::uint8_t> code);

// Where a jump finally leads when it lands on relay stubs (each an absolute
// jump or a rel32 jump), followed for at most a few hops.
struct RelayChain {
    std::uint64_t destination = 0;
    std::vector<std::uint64_t> relays;  // the stubs passed through, in order
};
RelayChain FollowRelays(TargetPointerReader& target, std::uint64_t address);

// "relay 0x1000 -> relay 0x2000 -> 0x3000"; empty without relays.
std::string DescribeRelays(const RelayChain& chain);

}  // namespace corvalent
