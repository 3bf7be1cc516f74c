// Vtable tracing starts only where the bytes can encode a global load or a
// global's address; none a linear decode of the code would find may be
// missing from them.
#include "engine/global_loads.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pe/pe_image.h"
#include "support/host_files.h"
#include "support/wine_pe_files.h"

namespace corvalent {
namespace {

using disasm::CodeMode;
using disasm::DecodedInstruction;

struct Bytes {
    const char* what;
    bool is64;
    std::vector<std::uint8_t> code;
    std::vector<std::uint32_t> candidates;
};

TEST(GlobalLoadCandidatesTest, ByTheirBytes) {
    const std::vector<Bytes> cases = {
        {"mov ecx, [abs]", false, {0x8B, 0x0D, 0x00, 0x30, 0x00, 0x10}, {0}},
        {"mov eax, [moffs]", false, {0x90, 0xA1, 0x00, 0x30, 0x00, 0x10}, {1}},
        {"mov eax, [table + ecx*4]", false, {0x8B, 0x04, 0x8D, 0x00, 0x30, 0x00, 0x10}, {0}},
        {"mov eax, [ecx + large]", false, {0x8B, 0x81, 0x00, 0x30, 0x00, 0x10}, {0}},
        {"mov eax, [ebp + 8]", false, {0x8B, 0x45, 0x08, 0x90, 0x90, 0x90}, {}},
        {"mov eax, [ecx + small]", false, {0x8B, 0x81, 0x00, 0x01, 0x00, 0x00}, {}},
        {"cut short", false, {0x90, 0x8B, 0x0D, 0x00, 0x30}, {}},
        {"mov rax, [rip + disp]", true, {0x48, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, {0}},
        {"mov r9, [rip + disp]", true, {0x4C, 0x8B, 0x0D, 0x10, 0x00, 0x00, 0x00}, {0}},
        {"mov eax, [rip + disp]", true, {0x90, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, {}},
        {"mov rax, [rcx]", true, {0x48, 0x8B, 0x01}, {}},
        {"mov rax, [moffs64]", true, {0x48, 0xA1, 0, 0x30, 0, 0x10, 0, 0, 0, 0}, {0}},
        {"8B first", true, {0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, {}},
        {"lea ecx, [abs]", false, {0x8D, 0x0D, 0x00, 0x30, 0x00, 0x10}, {0}},
        {"lea eax, [ecx + large]", false, {0x8D, 0x81, 0x00, 0x30, 0x00, 0x10}, {}},
        {"lea rcx, [rip + disp]", true, {0x48, 0x8D, 0x0D, 0x10, 0x00, 0x00, 0x00}, {0}},
        {"lea ecx, [rip + disp]", true, {0x90, 0x8D, 0x0D, 0x10, 0x00, 0x00, 0x00}, {}},
    };
    for (const Bytes& c : cases)
        EXPECT_EQ(GlobalLoadCandidates(c.code, c.is64), c.candidates) << c.what;
}

// Every instruction of a linear decode that loads a global of its own image,
// or takes its address, is among the candidates (their starts are equal), in every Wine DLL.
TEST(GlobalLoadCandidatesTest, HoldEveryGlobalLoadOfALinearDecodeOfEveryWineDll) {
    for (const bool is64 : {false, true}) {
        std::size_t loads = 0;
        std::size_t candidates = 0;
        for (const std::string& path : testing::AllWineDlls(is64)) {
            const std::vector<std::uint8_t> file = testing::ReadHostFile(path);
            const auto image = pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
            if (!image) continue;
            const std::uint64_t base = image->ImageBase();
            for (const pe::SectionHeader& section : image->Sections()) {
                if ((section.Characteristics & pe::kSectionCode) == 0) continue;
                const auto raw = pe::ByteView(file).Sub(section.PointerToRawData, section.SizeOfRawData);
                if (!raw) continue;
                const std::span<const std::uint8_t> code = raw->span();
                const std::vector<std::uint32_t> found = GlobalLoadCandidates(code, is64);
                candidates += found.size();
                DecodedInstruction d;
                for (std::size_t offset = 0; offset < code.size();) {
                    const std::uint32_t length = disasm::Decode(code.subspan(offset, std::min<std::size_t>(15, code.size() - offset)),
                                                                is64 ? CodeMode::x86_64 : CodeMode::x86_32, d);
                    const std::uint64_t next = base + section.VirtualAddress + offset + length;
                    const auto loaded = length == 0 ? std::nullopt : GlobalLoadOf(d, is64, next);
                    const auto global = loaded || length == 0 ? loaded : GlobalAddressOf(d, is64, next);
                    if (global && *global >= base && *global < base + image->SizeOfImage()) {
                        ++loads;
                        EXPECT_TRUE(std::binary_search(found.begin(), found.end(), static_cast<std::uint32_t>(offset)))
                            << path << " section at 0x" << std::hex << section.VirtualAddress << " +0x" << offset;
                    }
                    offset += length == 0 ? 1 : length;
                }
            }
        }
        EXPECT_GT(loads, 10000u);
        std::printf("%s: %zu global loads of a linear decode, %zu candidates\n", is64 ? "PE32+" : "PE32", loads, candidates);
    }
}

}  // namespace
}  // namespace corvalent
