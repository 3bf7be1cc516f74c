// Writes the fuzzers' seed corpora into a folder of the build tree:
//   pe/       real PE32 and PE32+ files (a spread of Wine's smaller DLLs) and
//             small crafted ones: exports with forwarders, imports by name,
//             by ordinal and bound, every kind of relocation entry, a
//             directory inside code, sections below page alignment
//   code/     stretches of those DLLs' code and the forms hook libraries write
//   process/  patches for the simulated process: [flags] [offset] [bytes]
//   loader/   loader lists of both layouts, bare or behind a 32-bit
//             environment block: [flags] [memory]
// usage: make_seeds OUTPUT PE32_FOLDER PE64_FOLDER
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/format.h"
#include "pe/import_table.h"
#include "pe/pe_format.h"
#include "support/host_files.h"
#include "support/pe_builder.h"
#include "support/pe_code_sections.h"
#include "support/simulated_wow64.h"

namespace corvalent::fuzzing {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using testing::PeBuilder;

constexpr std::size_t kDllsPerFolder = 20;
constexpr std::uintmax_t kLargestDll = 128 * 1024;  // larger seeds only slow every mutation down
constexpr std::size_t kCodeStretch = 256;
constexpr std::size_t kStretchesPerDll = 8;

constexpr std::uint32_t kCode = pe::kSectionCode | pe::kSectionExecute | 0x40000000;  // code, execute, read
constexpr std::uint32_t kData = 0x40000040;                                           // initialised, read
constexpr std::uint32_t kWritableData = kData | pe::kSectionWrite;

void Write(const fs::path& folder, const std::string& name, const Bytes& bytes) {
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Named by content, so that equal seeds collapse into one file.
void WriteSeed(const fs::path& folder, const Bytes& bytes) {
    Write(folder, Format("%.8x", ComputeCrc32(bytes)), bytes);
}

Bytes Le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// Every kDllsPerFolder-th share of the folder's smaller DLLs, by name.
std::vector<fs::path> PickDlls(const fs::path& folder) {
    std::vector<fs::path> small;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".dll" && entry.file_size() <= kLargestDll) small.push_back(entry.path());
    }
    std::sort(small.begin(), small.end());
    std::vector<fs::path> picked;
    for (std::size_t i = 0; i < kDllsPerFolder && !small.empty(); ++i)
        picked.push_back(small[i * small.size() / kDllsPerFolder]);
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    return picked;
}

Bytes CodeBytes() {
    Bytes code(0x200, 0xCC);
    const Bytes prologue = {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x10, 0x8B, 0x45, 0x08, 0xFF, 0x15, 0x00, 0x30, 0x00, 0x10,
                            0xC9, 0xC3};
    std::copy(prologue.begin(), prologue.end(), code.begin());
    return code;
}

Bytes ExportsFile(bool is64) {
    PeBuilder builder(is64);
    const std::uint32_t text = builder.AddSection(".text", CodeBytes(), kCode);
    std::uint32_t size = 0;
    const std::uint32_t rva = builder.NextRva();
    const std::vector<testing::ExportShape> exports = {
        {"First", text, ""},          {"Second", text + 0x10, ""},     {"", text + 0x20, ""},
        {"Forwarded", 0, "FUZZ.First"}, {"ByOrdinal", 0, "NTDLL.#7"}, {"Second", text + 0x30, ""},
        {"Elsewhere", 0, "KERNEL32.Sleep"}};
    builder.AddSection(".edata", testing::BuildExportSection(rva, 5, exports, size), kData);
    builder.SetDirectory(pe::kExportDirectory, rva, size);
    return builder.Build();
}

// Two descriptors (one by name, one by ordinal and bound), their tables and
// names, and a bound import directory in the headers.
Bytes ImportsFile(bool is64) {
    PeBuilder builder(is64);
    builder.AddSection(".text", CodeBytes(), kCode);
    const std::uint32_t rva = builder.NextRva();
    const std::uint32_t step = is64 ? 8 : 4;
    const std::uint64_t ordinalFlag = is64 ? 0x8000000000000000ULL : 0x80000000ULL;
    Bytes idata(0x200, 0);
    const auto put = [&](std::uint32_t at, std::uint64_t value) {
        if (is64) PeBuilder::Put<std::uint64_t>(idata, at, value);
        else PeBuilder::Put<std::uint32_t>(idata, at, static_cast<std::uint32_t>(value));
    };
    // 0x000 descriptors, 0x040 lookup tables, 0x080 address tables, 0x100 names
    pe::ImportDescriptor byName{rva + 0x40, 0, 0, rva + 0x100, rva + 0x80};
    pe::ImportDescriptor bound{rva + 0x60, pe::kBoundImportStamp, 0, rva + 0x110, rva + 0xA0};
    PeBuilder::Put(idata, 0, byName);
    PeBuilder::Put(idata, sizeof(pe::ImportDescriptor), bound);
    put(0x40, rva + 0x120);
    put(0x40 + step, rva + 0x130);
    put(0x80, rva + 0x120);
    put(0x80 + step, rva + 0x130);
    put(0x60, ordinalFlag | 7);
    put(0xA0, 0x7B012340);
    const auto text = [&](std::uint32_t at, const std::string& value) {
        std::copy(value.begin(), value.end(), idata.begin() + at);
    };
    text(0x100, "KERNEL32.dll");
    text(0x110, "NTDLL.dll");
    text(0x122, "Sleep");
    text(0x132, "GetTickCount");
    builder.AddSection(".idata", idata, kWritableData);
    builder.SetDirectory(pe::kImportDirectory, rva, 2 * sizeof(pe::ImportDescriptor));
    builder.SetDirectory(pe::kImportAddressTableDirectory, rva + 0x80, 0x40);
    constexpr std::uint32_t kBoundAt = 0x400;  // in the headers, after the section table
    builder.SetDirectory(pe::kBoundImportDirectory, kBoundAt, 0x20);
    Bytes file = builder.Build();
    PeBuilder::Put(file, kBoundAt, pe::BoundImportDescriptor{0x12345678, 0x18, 1});
    PeBuilder::Put(file, kBoundAt + 8, pe::BoundImportDescriptor{0x12345678, 0x1E, 0});
    const std::string names("NTDLL.dll\0KERNELBASE.dll", 24);
    std::copy(names.begin(), names.end(), file.begin() + kBoundAt + 0x18);
    return file;
}

// Pointers in code and data, and a relocation table with padding, HIGHLOW,
// DIR64 and an entry type that is never applied.
Bytes RelocationsFile(bool is64) {
    PeBuilder builder(is64, is64 ? 0x180000000ULL : 0x10000000ULL);
    Bytes code = CodeBytes();
    const std::uint32_t text = builder.NextRva();
    std::copy_n(Le32(0x10001000).begin(), 4, code.begin() + 0x40);
    builder.AddSection(".text", code, kCode);
    Bytes data(0x100, 0);
    PeBuilder::Put<std::uint64_t>(data, 0, is64 ? 0x180001000ULL : 0x10001010ULL);
    const std::uint32_t dataRva = builder.AddSection(".data", data, kWritableData);
    Bytes reloc;
    const auto block = [&](std::uint32_t page, const std::vector<std::uint16_t>& entries) {
        const auto size = static_cast<std::uint32_t>(sizeof(pe::BaseRelocationBlock) + 2 * entries.size());
        PeBuilder::Put(reloc, reloc.size(), pe::BaseRelocationBlock{page, size});
        for (const std::uint16_t entry : entries) PeBuilder::Put(reloc, reloc.size(), entry);
    };
    const std::uint16_t pointer = is64 ? pe::kRelocationDir64 : pe::kRelocationHighLow;
    const auto entry = [](std::uint16_t type, std::uint16_t offset) {
        return static_cast<std::uint16_t>(type << 12 | offset);
    };
    constexpr std::uint16_t kHigh = 1;  // the upper half of an address: never applied
    block(text, {entry(pe::kRelocationHighLow, 0x40), entry(kHigh, 0x44), pe::kRelocationAbsolute});
    block(dataRva, {entry(pointer, 0), entry(pe::kRelocationDir64, 8)});
    const std::uint32_t relocRva = builder.AddSection(".reloc", reloc, kData);
    builder.SetDirectory(pe::kBaseRelocationDirectory, relocRva, static_cast<std::uint32_t>(reloc.size()));
    return builder.Build();
}

// An import address table and a debug directory inside the code section, as
// some linkers place them: the code ranges go around them.
Bytes DirectoriesInCodeFile(bool is64) {
    PeBuilder builder(is64);
    const std::uint32_t text = builder.AddSection(".text", Bytes(0x800, 0x90), kCode);
    builder.SetDirectory(pe::kImportAddressTableDirectory, text + 0x100, 0x40);
    builder.SetDirectory(6, text + 0x7F0, 0x20);  // debug, running past the section's end
    builder.SetDirectory(pe::kSecurityDirectory, text, 0x10);  // a file offset: never cut out
    return builder.Build();
}

// The optional header's section and file alignment at 0x200: the file is
// mapped as it stands.
Bytes SmallAlignmentFile(bool is64) {
    PeBuilder builder(is64);
    builder.AddSection(".text", CodeBytes(), kCode);
    Bytes file = builder.Build();
    const std::uint32_t optional = PeBuilder::kNtOffset + pe::kNtHeadersPrefixSize;
    PeBuilder::Put<std::uint32_t>(file, optional + 32, 0x200);  // SectionAlignment
    PeBuilder::Put<std::uint32_t>(file, optional + 36, 0x200);  // FileAlignment
    return file;
}

void WritePeSeeds(const fs::path& folder, const std::vector<fs::path>& dlls) {
    for (const fs::path& dll : dlls) WriteSeed(folder, testing::ReadHostFile(dll.string()));
    for (const bool is64 : {false, true}) {
        WriteSeed(folder, ExportsFile(is64));
        WriteSeed(folder, ImportsFile(is64));
        WriteSeed(folder, RelocationsFile(is64));
        WriteSeed(folder, DirectoriesInCodeFile(is64));
        WriteSeed(folder, SmallAlignmentFile(is64));
        WriteSeed(folder, PeBuilder(is64).Build());  // headers only
    }
}

// The forms hook libraries write, in both modes' encodings.
std::vector<Bytes> HookForms() {
    return {
        Join({{0xE9}, Le32(0x00001000)}),                                       // jmp rel32
        Join({{0xE8}, Le32(0xFFFFF000)}),                                       // call rel32
        Join({{0x68}, Le32(0x10002000), {0xC3}}),                               // push imm32 / ret
        Join({{0xFF, 0x25}, Le32(0x10003000)}),                                 // jmp [abs32] / [rip+disp]
        Join({{0xFF, 0x25}, Le32(0), Le32(0x10002000), Le32(0x00007FF6)}),      // jmp [rip+0] / address
        Join({{0xB8}, Le32(0x10002000), {0xFF, 0xE0}}),                         // mov eax, imm32 / jmp eax
        Join({{0x48, 0xB8}, Le32(0x10002000), Le32(0x00007FF6), {0xFF, 0xE0}}), // mov rax, imm64 / jmp rax
        Join({{0x49, 0xBB}, Le32(0x10002000), Le32(0x00007FF6), {0x41, 0x53, 0xC3}}),  // mov r11 / push r11 / ret
        Join({{0x68}, Le32(0x10002000), {0xC7, 0x44, 0x24, 0x04}, Le32(0x00007FF6), {0xC3}}),  // push/mov [rsp+4]/ret
        {0xCC},
        {0x90, 0x90},
        {0xEB, 0xFE},
        Join({{0xFF, 0x15}, Le32(0x10003000)}),                                 // call [cell]
        {0xC5, 0xF8, 0x77},                                                     // vzeroupper
        {0x62, 0xF1, 0x7C, 0x48, 0x10, 0x44, 0x24, 0x01},                       // vmovups zmm0, [rsp+0x40]
        {0x0F, 0x0F, 0xC1, 0x9E},                                               // pfadd (3DNow!)
    };
}

void WriteCodeSeeds(const fs::path& folder, const std::vector<fs::path>& dlls) {
    for (const fs::path& dll : dlls) {
        for (const testing::CodeSection& section : testing::ReadCodeSections(dll.string())) {
            if (section.bytes.size() < kCodeStretch) continue;
            for (std::size_t i = 0; i < kStretchesPerDll; ++i) {
                const std::size_t at = i * (section.bytes.size() - kCodeStretch) / kStretchesPerDll;
                WriteSeed(folder, Bytes(section.bytes.begin() + at, section.bytes.begin() + at + kCodeStretch));
            }
            break;
        }
    }
    for (const Bytes& form : HookForms()) WriteSeed(folder, form);
}

void WriteProcessSeeds(const fs::path& folder, const std::vector<fs::path>& dlls32) {
    for (const std::uint8_t flags : {0, 1, 2, 3}) {
        for (const std::uint16_t offset : {0, 0x41, 0x200}) {
            const Bytes header = {flags, static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8)};
            for (const Bytes& form : HookForms()) WriteSeed(folder, Join({header, form}));
        }
        // Real code as a patch: instruction boundaries that differ from the clean ones.
        if (dlls32.empty()) continue;
        for (const testing::CodeSection& section : testing::ReadCodeSections(dlls32.front().string())) {
            const std::size_t length = std::min<std::size_t>(section.bytes.size(), 64);
            WriteSeed(folder, Join({{flags, 0x13, 0}, Bytes(section.bytes.begin(), section.bytes.begin() + length)}));
            break;
        }
    }
}

// The memory the loader-list fuzzer lays at its base: a list written there,
// or a 32-bit environment block on the first page and the list behind it.
void WriteLoaderSeeds(const fs::path& folder) {
    constexpr std::uint64_t kBase = 0x00300000;
    const std::vector<ModuleEntry> modules = {{"demo.exe", "C:\\apps\\demo.exe", 0x00400000, 0x5000},
                                              {"ntdll.dll", "C:\\WINDOWS\\system32\\ntdll.dll", 0x7BC00000, 0xB0000},
                                              {"kernel32.dll", "C:\\WINDOWS\\system32\\kernel32.dll", 0x7B600000, 0x156000}};
    for (const std::uint8_t flags : {0, 1, 2}) {
        const bool behindBlock = flags == 2;
        testing::SimProcess process;
        const std::uint64_t listAt = behindBlock ? kBase + 0x1000 : kBase;
        const auto written = testing::WriteLoaderList(process, listAt, modules, flags == 1);
        Bytes memory(static_cast<std::size_t>(listAt - kBase + written.size));
        if (behindBlock) {
            const auto loaderData = static_cast<std::uint32_t>(written.loaderData);
            std::copy_n(reinterpret_cast<const std::uint8_t*>(&loaderData), 4, memory.begin() + 0x0C);
        }
        process.ReadBytes(listAt, std::span(memory).subspan(static_cast<std::size_t>(listAt - kBase)));
        WriteSeed(folder, Join({{flags}, memory}));
    }
}

}  // namespace
}  // namespace corvalent::fuzzing

int main(int argc, char** argv) {
    using namespace corvalent::fuzzing;
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_seeds OUTPUT PE32_FOLDER PE64_FOLDER\n");
        return 2;
    }
    const fs::path output = argv[1];
    std::vector<fs::path> dlls32 = PickDlls(argv[2]);
    const std::vector<fs::path> dlls64 = PickDlls(argv[3]);
    std::vector<fs::path> dlls = dlls32;
    dlls.insert(dlls.end(), dlls64.begin(), dlls64.end());
    if (dlls32.empty() || dlls64.empty()) {
        std::fprintf(stderr, "make_seeds: no DLLs in %s or %s\n", argv[2], argv[3]);
        return 1;
    }
    for (const char* name : {"pe", "code", "process", "loader"}) {
        fs::remove_all(output / name);
        fs::create_directories(output / name);
    }
    WritePeSeeds(output / "pe", dlls);
    WriteCodeSeeds(output / "code", dlls);
    WriteProcessSeeds(output / "process", dlls32);
    WriteLoaderSeeds(output / "loader");
    return 0;
}
