#pragma once
// Loads of a global into a register, where vtable tracing starts:
// `mov reg, [global]` and `mov eax, [moffs]` in 32-bit code, `mov r64,
// [rip + disp]` and `mov rax, [moffs64]` in 64-bit code; and the address of a
// global object taken into a register, `lea reg, [global]` (`lea r64, [rip +
// disp]` in 64-bit code).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "disasm/length_decoder.h"

namespace corvalent {

// Addresses below this are offsets from a register, not globals.
inline constexpr std::uint32_t kGlobalFloor = 0x1000;

// The global a decoded instruction loads, or nothing. `next` is the address
// of the following instruction (RIP-relative operands count from it).
std::optional<std::uint64_t> GlobalLoadOf(const disasm::DecodedInstruction& instruction, bool is64, std::uint64_t next);
// The global whose address a decoded instruction takes (lea), or nothing.
std::optional<std::uint64_t> GlobalAddressOf(const disasm::DecodedInstruction& instruction, bool is64, std::uint64_t next);

// Offsets in `code` whose bytes can start a global load or take a global's
// address, in increasing order: an 8B with a 32-bit displacement above the
// floor, an A1 with such an address or an 8D with such an absolute operand
// (32-bit code), a REX.W 8B or 8D with a RIP-relative operand or a REX.W A1
// (64-bit code). Found from the bytes alone, so every instruction a
// linear decode would take for a global load is among them, and so are byte
// runs inside other instructions: decode each before believing it. In 32-bit
// code, where the bytes hold the global's address itself, `keepAddress`
// (when given) drops the candidates whose address it refuses, and
// `keepObject` (when given) those of the addresses lea takes (a global
// object lies in the code's own image).
std::vector<std::uint32_t> GlobalLoadCandidates(std::span<const std::uint8_t> code, bool is64,
                                                const std::function<bool(std::uint32_t)>& keepAddress = {},
                                                const std::function<bool(std::uint32_t)>& keepObject = {});

}  // namespace corvalent
