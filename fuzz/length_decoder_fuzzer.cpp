// The instruction length decoder on untrusted bytes, in both modes, walked
// linearly as a disassembly listing walks code. Each instruction must decode
// alike from a buffer that ends right behind it (and not at all from a
// shorter one), and its length must be Capstone's unless a known Capstone
// difference explains the disagreement.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disasm/length_decoder.h"
#include "fuzz/fuzz_support.h"
#include "support/capstone_agreement.h"

namespace corvalent::fuzzing {
namespace {

constexpr std::size_t kMaxInstruction = 15;

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) text += Format("%.2x ", byte);
    return text;
}

const char* ModeName(disasm::CodeMode mode) { return mode == disasm::CodeMode::x86_64 ? "64-bit" : "32-bit"; }

// The decoder reads nothing beyond its buffer: decoded again from a copy of
// exactly its bytes (a read past them is a heap overflow for the sanitizer),
// the instruction decodes the same, and one byte less does not decode.
void CheckSelfContained(std::span<const std::uint8_t> code, disasm::CodeMode mode,
                        const disasm::DecodedInstruction& first) {
    const std::vector<std::uint8_t> exact(code.begin(), code.begin() + first.len);
    disasm::DecodedInstruction again;
    if (disasm::Decode(exact, mode, again) != first.len || again.flags != first.flags || again.imm != first.imm ||
        again.disp != first.disp)
        Finding("%s: %s decodes differently from a buffer of its own %d bytes", ModeName(mode), Hex(exact), first.len);
    const std::vector<std::uint8_t> shorter(exact.begin(), exact.end() - 1);
    if (disasm::Decode(shorter, mode, again) != 0)
        Finding("%s: %s decodes as %d bytes without its last byte", ModeName(mode), Hex(exact), again.len);
}

// Every instruction is looked at through a full window of 15 bytes (the
// input is followed by zeros): an instruction cut off by the input's end is no
// disagreement, and both decoders see the same bytes.
void Walk(std::span<const std::uint8_t> input, disasm::CodeMode mode, testing::CapstoneDecoder& capstone) {
    std::vector<std::uint8_t> padded(input.begin(), input.end());
    padded.resize(input.size() + kMaxInstruction, 0);
    const std::span<const std::uint8_t> code(padded);
    for (std::size_t offset = 0; offset < input.size();) {
        const auto window = code.subspan(offset, kMaxInstruction);
        disasm::DecodedInstruction decoded;
        const std::uint32_t length = disasm::Decode(window, mode, decoded);
        if (length != decoded.len || length > window.size())
            Finding("%s: %s: Decode returns %d, len %d", ModeName(mode), Hex(window), length, decoded.len);
        if (length != 0) CheckSelfContained(window, mode, decoded);

        const std::uint32_t expected = capstone.Length(window);
        if (expected != 0 && expected != length) {
            const std::string text = capstone.Text();
            if (!testing::IsKnownCapstoneDifference({window, mode, expected, length, text}))
                Finding("%s: %s| Capstone %d (%s), Decode %d", ModeName(mode), Hex(window), expected, text, length);
        }
        // Where Capstone fails the walk steps one byte, as the differential test does.
        offset += expected != 0 ? expected : 1;
    }
}

}  // namespace
}  // namespace corvalent::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalent;
    static testing::CapstoneDecoder capstone32(disasm::CodeMode::x86_32);
    static testing::CapstoneDecoder capstone64(disasm::CodeMode::x86_64);
    if (!capstone32.ready() || !capstone64.ready()) fuzzing::Finding("Capstone cannot be opened");
    const std::span<const std::uint8_t> code(data, size);
    fuzzing::Walk(code, disasm::CodeMode::x86_32, capstone32);
    fuzzing::Walk(code, disasm::CodeMode::x86_64, capstone64);
    return 0;
}
