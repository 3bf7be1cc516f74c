#pragma once
// Whether code bytes end with a call instruction: what the bytes before a
// genuine return address look like.

#include <cstdint>
#include <span>

#include "disasm/disassembler.h"  // CodeMode

namespace corvalent::disasm {

// True when the last bytes of `before` (the code right before a return
// address, up to 15 bytes of it) decode as a call: a relative call, an
// indirect call through a register or memory, or a far call.
bool EndsWithCall(std::span<const std::uint8_t> before, CodeMode mode);

}  // namespace corvalent::disasm
