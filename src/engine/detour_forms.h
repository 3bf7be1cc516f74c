#pragma once
// The absolute-jump forms hook libraries write (in 64-bit code a rel32 jump
// cannot reach every address), and the relay stubs they jump through.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "target/pointer_reader.h"

namespace corvalent {

struct AbsoluteDetour {
    std::uint64_t destination = 0;  // 0 when the jump reads it from `slot`
    std::uint64_t slot = 0;         // jmp [slot]: where the destination is stored
    std::uint32_t length = 0;       // the whole form, an embedded address included
    bool pushRet = false;           // push/ret rather than a jump
};

// The absolute forms hook libraries write at `address`. 64-bit code: jmp
// [rip+disp] (the address right behind it when disp is 0); mov reg, imm64
// followed by jmp reg, or by push reg / ret; push imm32, mov dword [rsp+4],
// imm32, ret. 32-bit code: jmp [abs32]; mov reg, imm32 / jmp reg; push
// imm32 / ret. Nothing for other code.
std::optional<AbsoluteDetour> RecognizeAbsoluteDetour(std::span<const std::uint8_t> code, std::uint64_t address,
                                                       bool is64);

// Where a jump finally leads when it lands on relay stubs (each an absolute
// form or a rel32 jump), followed for at most a few hops.
struct RelayChain {
    std::uint64_t destination = 0;
    std::vector<std::uint64_t> relays;  // the stubs passed through, in order
};
RelayChain FollowRelays(TargetPointerReader& target, std::uint64_t address, bool is64);

// The destination of a form, read from its slot in the target where it has one.
std::optional<std::uint64_t> DetourDestination(const AbsoluteDetour& form, TargetPointerReader& target, bool is64);

// "relay 0x1000 -> relay 0x2000 -> 0x3000"; empty without relays.
std::string DescribeRelays(const RelayChain& chain);

}  // namespace corvalent
