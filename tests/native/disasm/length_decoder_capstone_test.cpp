// Decode must give Capstone's length for every instruction Capstone decodes
// in the code sections of real PE files (Wine's builtin DLLs, walked linearly)
// and in random code, but where a known Capstone difference explains it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disasm/length_decoder.h"
#include "support/capstone_agreement.h"
#include "support/pe_code_sections.h"
#include "native/disasm/random_code.h"

namespace corvalent::disasm {
namespace {

using testing::CapstoneDecoder;
using testing::Disagreement;
using testing::IsKnownCapstoneDifference;

// Shows at most 15 bytes, the longest an x86 instruction can be, because Compare passes the whole
// rest of a section.
std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes.first(std::min<std::size_t>(bytes.size(), 15))) {
        // Two digits, a space and the terminating NUL fill the four characters exactly.
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X ", byte);
        text += digits;
    }
    return text;
}

// Limits only the descriptions; mismatches beyond this number are still counted.
constexpr std::size_t kReportedMismatches = 10;

// Counts the instructions Capstone decodes and the unexplained length
// differences, and describes the first few.
class Comparison {
public:
    // The decoder is held by reference, so it must outlive the comparison.
    Comparison(CodeMode mode, CapstoneDecoder& capstone) : mode_(mode), capstone_(capstone) {}

    // Capstone's length (0 when it cannot decode the bytes). `where` names the
    // place, only when a mismatch is reported.
    template <typename Where>
    std::uint32_t Compare(std::span<const std::uint8_t> code, const Where& where) {
        const std::uint32_t expected = capstone_.Length(code);
        // Bytes that Capstone rejects are neither counted nor given to Decode, so this comparison
        // says nothing about what Decode does with them.
        if (expected == 0) return 0;
        ++instructions_;
        DecodedInstruction decoded;
        const std::uint32_t length = Decode(code, mode_, decoded);
        if (length == expected) return expected;
        const std::string text = capstone_.Text();
        // The order of the tests matters: a known difference is never counted, while each
        // unexplained one raises the count even when the report is full. The eleventh mismatch
        // makes mismatches_ 11 and adds no text.
        if (!IsKnownCapstoneDifference({code, mode_, expected, length, text}) && ++mismatches_ <= kReportedMismatches) {
            report_ += where() + Hex(code) + "| Capstone " + std::to_string(expected) + " (" + text + "), Decode " +
                       std::to_string(length) + '\n';
        }
        // Capstone's length is returned even on a mismatch, so a wrong length from Decode cannot
        // push the walk off Capstone's instruction boundaries and cause follow-on mismatches.
        return expected;
    }

    std::size_t instructions() const { return instructions_; }
    std::size_t mismatches() const { return mismatches_; }
    const std::string& report() const { return report_; }

private:
    CodeMode mode_;
    CapstoneDecoder& capstone_;
    std::size_t instructions_ = 0;
    std::size_t mismatches_ = 0;
    std::string report_;
};

// Where Capstone fails, the walk steps one byte, as a disassembly listing does.
void WalkCodeSections(const std::filesystem::path& file, Comparison& comparison) {
    for (const testing::CodeSection& section : testing::ReadCodeSections(file.string())) {
        const std::span<const std::uint8_t> code(section.bytes);
        for (std::size_t offset = 0; offset < code.size();) {
            // Formatting waits inside the lambda until a mismatch is reported, which spares the
            // string work for the many instructions that agree.
            const auto where = [&file, &section, offset] {
                char place[32];
                std::snprintf(place, sizeof place, " +0x%zX: ", section.file_offset + offset);
                return file.filename().string() + place;
            };
            const std::uint32_t length = comparison.Compare(code.subspan(offset), where);
            // Without the one-byte step, a length of 0 would leave offset unchanged and the loop
            // would never end.
            offset += length != 0 ? length : 1;
        }
    }
}

std::vector<std::filesystem::path> DllsIn(const char* directory) {
    std::vector<std::filesystem::path> dlls;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().extension() == ".dll") dlls.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting keeps the first reported mismatches the
    // same from run to run.
    std::sort(dlls.begin(), dlls.end());
    return dlls;
}

// Half of the random candidates start with a well-formed VEX, EVEX or XOP
// prefix, as Wine's code holds few of them.
void ShapeAsVectorInstruction(std::span<std::uint8_t> bytes, std::uint32_t draw, CodeMode mode) {
    // Takes the bits above the two used by the switch and yields one of three maps from `first`
    // on. With draw 9, 9 & 3 picks the C4 form and (9 >> 2) % 3 is 2, so map(1) gives map 3.
    const auto map = [draw](unsigned first) { return static_cast<std::uint8_t>(first + (draw >> 2) % 3); };
    switch (draw & 3) {
        case 0: bytes[0] = 0xC5; break;
        case 1: bytes[0] = 0xC4; bytes[1] = static_cast<std::uint8_t>((bytes[1] & 0xE0) | map(1)); break;
        case 2:
            bytes[0] = 0x62;
            bytes[1] = static_cast<std::uint8_t>((bytes[1] & 0xF0) | map(1));
            // This bit is fixed at 1 in an EVEX prefix; left random, it would spoil about half of
            // these candidates.
            bytes[2] |= 0x04;
            break;
        default: bytes[0] = 0x8F; bytes[1] = static_cast<std::uint8_t>((bytes[1] & 0xE0) | map(8)); break;
    }
    // In 32-bit code these first bytes start a vector prefix only if the top two bits of the next
    // byte are set. 8F needs no such help: maps 8 to 10 set bit 3, which makes the ModR/M reg
    // field nonzero, and POP requires it to be zero.
    if (mode == CodeMode::x86_32 && bytes[0] != 0x8F) bytes[1] |= 0xC0;  // not LES, LDS or BOUND
}

struct Lane {
    const char* name;
    CodeMode mode;
    const char* wineDirectory;
};

// GoogleTest finds this by argument-dependent lookup and prints the lane's name instead of its raw
// bytes.
void PrintTo(const Lane& lane, std::ostream* os) { *os << lane.name; }

class LengthDecoderAgreesWithCapstone : public ::testing::TestWithParam<Lane> {};

TEST_P(LengthDecoderAgreesWithCapstone, OnEveryInstructionOfEveryWineDll) {
    const Lane& lane = GetParam();
    CapstoneDecoder capstone(lane.mode);
    ASSERT_TRUE(capstone.ready());
    const auto dlls = DllsIn(lane.wineDirectory);
    // A wrong or nearly empty directory must fail here, since a walk over no files would report no
    // mismatches and pass.
    ASSERT_GT(dlls.size(), 100u) << lane.wineDirectory;
    Comparison comparison(lane.mode, capstone);
    for (const auto& dll : dlls) WalkCodeSections(dll, comparison);
    EXPECT_GT(comparison.instructions(), 1'000'000u);
    EXPECT_EQ(comparison.mismatches(), 0u) << "in " << comparison.instructions() << " instructions; the first:\n"
                                           << comparison.report();
}

TEST_P(LengthDecoderAgreesWithCapstone, OnRandomCode) {
    const Lane& lane = GetParam();
    CapstoneDecoder capstone(lane.mode);
    ASSERT_TRUE(capstone.ready());
    // A fixed seed per mode makes a failure repeatable, as the sequence of mt19937 is defined by
    // the standard.
    std::mt19937 random(lane.mode == CodeMode::x86_64 ? 64 : 32);
    std::array<std::uint8_t, 15> bytes{};
    Comparison comparison(lane.mode, capstone);
    for (int candidate = 0; candidate < 1'000'000; ++candidate) {
        testing::FillWithRandomCode(bytes, random);
        // Even candidates are shaped and odd ones stay as filled. The extra draw is part of the
        // sequence, so changing this condition changes the later candidates as well.
        if (candidate % 2 == 0) ShapeAsVectorInstruction(bytes, random(), lane.mode);
        // No place is named, because the bytes printed by the report are enough to repeat the
        // case.
        comparison.Compare(bytes, [] { return std::string(); });
    }
    // Guards against a pass in which Capstone decoded hardly any of the candidates.
    EXPECT_GT(comparison.instructions(), 100'000u);
    EXPECT_EQ(comparison.mismatches(), 0u) << "in " << comparison.instructions() << " instructions; the first:\n"
                                           << comparison.report();
}

INSTANTIATE_TEST_SUITE_P(BothModes, LengthDecoderAgreesWithCapstone,
                         ::testing::Values(Lane{"PE32", CodeMode::x86_32, CORVALENT_WINE_PE32_DIR},
                                           Lane{"PE64", CodeMode::x86_64, CORVALENT_WINE_PE64_DIR}),
                         [](const ::testing::TestParamInfo<Lane>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace corvalent::disasm
