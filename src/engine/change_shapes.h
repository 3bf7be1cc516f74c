#pragma once
// What a change to code does, read from the clean and the patched bytes:
// the shapes the technique table tells apart.

#include <cstdint>
#include <optional>
#include <span>

#include "disasm/disassembler.h"

namespace corvalent {

// Code that returns at once: ret or ret n, alone or after one instruction
// that sets the result (xor eax, eax; mov eax, imm32; their 64-bit forms).
bool IsEarlyReturn(std::span<const std::uint8_t> code);

// A conditional jump in the clean code whose patched form jumps on another
// condition, always, or never (nops), to the same place.
bool IsFlippedBranch(std::span<const std::uint8_t> clean, std::span<const std::uint8_t> patched);

// A system-call stub of ntdll: mov eax, N (after mov r10, rcx in 64-bit
// code), then the instruction that enters the kernel (syscall, sysenter,
// int 2Eh, or a call to the system's entry routine) and a ret.
struct SyscallStub {
    std::uint32_t numberOffset = 0;  // of the 4-byte call number
    std::uint32_t number = 0;
    std::uint32_t length = 0;  // up to and with the first ret
};
std::optional<SyscallStub> ParseSyscallStub(std::span<const std::uint8_t> code, disasm::CodeMode mode);

}  // namespace corvalent
