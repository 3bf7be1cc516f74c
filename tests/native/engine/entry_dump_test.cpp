// Dumps of hooked modules and private code: the files load again with the
// project's PE reader and with binutils' objdump, their sections hold what
// memory holds, and what the target wrote never chooses a path.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "engine/entry_dump.h"
#include "native/engine/engine_fixture.h"
#include "pe/image_layout.h"
#include "pe/pe_image.h"
#include "views/finding_names.h"

namespace corvalent {
namespace {

constexpr char kFolder[] = "C:\\dumps";

class EntryDumpTest : public testing::EngineTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        LoadProcess(GetParam(), {"kernel32.dll"});
        kernel32_ = &ModuleNamed("kernel32.dll");
        tick_ = Export("kernel32.dll", "GetTickCount");
    }

    DumpOutcome Dump(const TModule& entry, bool replace = false, std::uint64_t allowance = kDefaultDumpAllowance,
                     std::span<const TagLine> tags = {}) {
        DumpAllowance left(allowance);
        return DumpEntry(entry, process_, system_, {kFolder, {}, replace}, left, tags);
    }

    std::vector<std::uint8_t> Written(const std::string& name) const {
        return system_.ReadWholeFile(std::string(kFolder) + "\\" + name).value_or(std::vector<std::uint8_t>{});
    }

    std::vector<std::uint8_t> Memory(std::uint64_t address, std::uint64_t size) const {
        std::vector<std::uint8_t> bytes(size);
        sim_->ReadBytes(address, bytes);
        return bytes;
    }

    std::string BaseText(std::uint64_t base) const { return Format(GetParam() ? "%.16x" : "%.8x", base); }

    // The file on the host, as objdump -p reads it: its output, empty when it refused the file.
    static std::string Objdump(const std::vector<std::uint8_t>& bytes) {
        std::string name = std::string("corvalent-dump-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                           "-" + std::to_string(getpid()) + ".bin";
        std::replace(name.begin(), name.end(), '/', '-');
        const auto path = std::filesystem::temp_directory_path() / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        std::string output;
        bool refused = true;
        if (FILE* pipe = popen(("objdump -p '" + path.string() + "' 2>&1").c_str(), "r")) {
            char buffer[4096];
            while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
            refused = pclose(pipe) != 0;
        }
        std::filesystem::remove(path);
        if (refused) ADD_FAILURE() << output.substr(0, 2000);
        return refused ? std::string() : output;
    }

    // Each section of the file, found by its raw offset, holds the bytes memory holds at its address.
    void ExpectSectionsMatch(const std::vector<std::uint8_t>& file, const std::vector<std::uint8_t>& memory) {
        const auto image = pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
        ASSERT_TRUE(image.has_value());
        ASSERT_FALSE(image->Sections().empty());
        for (const pe::SectionHeader& section : image->Sections()) {
            SCOPED_TRACE(pe::SectionName(section));
            EXPECT_EQ(section.PointerToRawData, section.VirtualAddress);
            if (section.SizeOfRawData == 0) continue;
            const auto raw = image->AtRva(section.VirtualAddress, section.SizeOfRawData);
            ASSERT_TRUE(raw.has_value());
            const auto expected = std::span(memory).subspan(section.VirtualAddress, section.SizeOfRawData);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), raw->span().begin()));
        }
    }

    TModule* kernel32_ = nullptr;
    std::uint64_t tick_ = 0;
};

TEST_P(EntryDumpTest, HookedModuleLoadsAgainBesideItsCleanImageAndTags) {
    const std::vector<std::uint8_t> detour = {0xE9, 0x10, 0x20, 0x30, 0x40};
    const auto original = Memory(tick_, detour.size());
    Patch(tick_, detour);
    Scan({true, false, false, false, false, false});
    const std::vector<TagLine> tags = views::TagsOf(process_, *kernel32_);
    const DumpOutcome outcome = Dump(*kernel32_, false, kDefaultDumpAllowance, tags);
    ASSERT_EQ(outcome.error, "");
    EXPECT_TRUE(outcome.notes.empty()) << outcome.notes.front();
    const std::string name = "kernel32_" + BaseText(kernel32_->Base);
    ASSERT_EQ(outcome.files.size(), 3u);
    EXPECT_EQ(outcome.files[0].path, std::string(kFolder) + "\\" + name + ".dll");
    EXPECT_EQ(outcome.files[1].path, std::string(kFolder) + "\\" + name + ".clean.dll");
    EXPECT_EQ(outcome.files[2].path, std::string(kFolder) + "\\" + name + ".dll.tags");

    const auto dump = Written(name + ".dll");
    const auto memory = Memory(kernel32_->Base, dump.size());
    ExpectSectionsMatch(dump, memory);
    const auto reread = pe::PeImage::Parse(pe::ByteView(dump), pe::Layout::File);
    EXPECT_EQ(reread->ImageBase(), kernel32_->Base);
    EXPECT_EQ(reread->Directory(pe::kSecurityDirectory).VirtualAddress, 0u);
    const std::uint64_t tickRva = tick_ - kernel32_->Base;
    EXPECT_EQ(dump[tickRva], 0xE9);

    // The clean image: the file's code at the same base, so that a diff shows the hook alone.
    const auto clean = Written(name + ".clean.dll");
    ASSERT_EQ(clean.size(), dump.size());
    EXPECT_NE(clean[tickRva], 0xE9);
    for (const pe::SectionHeader& section : reread->Sections()) {
        if (!(section.Characteristics & pe::kSectionCode)) continue;  // data holds what the loader bound
        std::size_t differing = 0;
        for (std::size_t k = section.VirtualAddress; k < section.VirtualAddress + section.SizeOfRawData; ++k)
            differing += dump[k] != clean[k];
        std::size_t changed = 0;
        for (std::size_t k = 0; k < detour.size(); ++k) changed += detour[k] != original[k];
        EXPECT_EQ(differing, changed) << pe::SectionName(section);
    }
    for (const auto* bytes : {&dump, &clean}) {
        const std::string objdump = UpperAscii(Objdump(*bytes));  // it prints lower-case digits
        EXPECT_NE(objdump.find(Format("IMAGEBASE\t\t%s", BaseText(kernel32_->Base))), std::string::npos) << objdump;
    }

    // One line per finding: the detour, named and sized as the scan reported it.
    const auto tagFile = Written(name + ".dll.tags");
    const std::uint64_t destination = tick_ + 5 + 0x40302010;
    EXPECT_EQ(std::string(tagFile.begin(), tagFile.end()),
              Format(GetParam() ? "%x;kernel32.dll->GetTickCount->0x%.16x;5\n" : "%x;kernel32.dll->GetTickCount->0x%.8x;5\n",
                     tickRva, destination));
}

TEST_P(EntryDumpTest, ErasedHeadersAreTakenFromTheFile) {
    const auto erased = std::vector<std::uint8_t>(0x200, 0);
    Patch(kernel32_->Base, erased);
    const DumpOutcome outcome = Dump(*kernel32_);
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.notes.size(), 1u);
    EXPECT_EQ(outcome.notes[0], "its headers were changed or erased in memory: the file's headers stand in their place");
    const auto dump = Written("kernel32_" + BaseText(kernel32_->Base) + ".dll");
    ExpectSectionsMatch(dump, Memory(kernel32_->Base, dump.size()));
    EXPECT_NE(Objdump(dump), "");
}

// A module loaded by hand into private memory, its signatures wiped, as hidden loaders leave it.
TEST_P(EntryDumpTest, PrivateImageWithErasedSignaturesIsRepaired) {
    const auto file = *system_.ReadWholeFile(kernel32_->Path);
    auto image = *pe::LayOutAsImage(pe::ByteView(file));
    const std::uint64_t base = kernel32_->Base + 0x1000000;
    const auto headers = *pe::PeImage::Parse(pe::ByteView(image), pe::Layout::Image);
    image[0] = image[1] = 0;
    std::fill_n(image.begin() + headers.NtHeadersOffset(), 4, 0);
    sim_->AddRegion({.base = base, .size = image.size(), .protect = memory::kExecuteReadWrite, .bytes = image});
    TModule injected;
    injected.Kind = mkInjectedCode;
    injected.Name = "injected";
    injected.Base = base;
    injected.Size = image.size();

    const DumpOutcome outcome = Dump(injected);
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.files.size(), 2u);  // no file, so no clean image beside it
    const std::string name = "injected-code_" + BaseText(base) + ".dll";
    EXPECT_EQ(outcome.files[0].path, std::string(kFolder) + "\\" + name);
    EXPECT_EQ(outcome.notes[0], "the signatures of its headers were erased in memory and are written back");
    const auto dump = Written(name);
    ExpectSectionsMatch(dump, Memory(base, dump.size()));
    EXPECT_NE(Objdump(dump), "");
}

TEST_P(EntryDumpTest, RegionWithoutHeadersIsWrittenRawUnderItsBase) {
    const std::uint64_t base = kernel32_->Base - 0x100000;
    std::vector<std::uint8_t> code(0x2000, 0xCC);
    code[0] = 0x55;
    sim_->AddRegion({.base = base, .size = 0x1000, .protect = memory::kExecuteReadWrite, .bytes = {code.begin(), code.begin() + 0x1000}});
    sim_->AddRegion({.base = base + 0x1000, .size = 0x1000, .protect = memory::kExecuteReadWrite | memory::kGuard});
    TModule region;
    region.Kind = mkExecRegion;
    region.Name = "region";
    region.Base = base;
    region.Size = 0x2000;

    const DumpOutcome outcome = Dump(region);
    ASSERT_EQ(outcome.error, "");
    const auto dump = Written("executable-region_" + BaseText(base) + ".bin");
    ASSERT_EQ(dump.size(), 0x2000u);
    EXPECT_TRUE(std::equal(dump.begin(), dump.begin() + 0x1000, code.begin()));
    EXPECT_TRUE(std::all_of(dump.begin() + 0x1000, dump.end(), [](std::uint8_t b) { return b == 0; }));
    ASSERT_EQ(outcome.notes.size(), 1u);
    EXPECT_TRUE(outcome.notes[0].starts_with("0x1000 bytes in 1 ranges could not be read")) << outcome.notes[0];
    EXPECT_EQ(sim_->guardsConsumed, 0);  // the guard is the target's: never spent
}

TEST_P(EntryDumpTest, WritingIsBoundedAndNeverReplacesUnasked) {
    // Only the tags are in the way: the dump and its clean image are not written either.
    const std::string tags = std::string(kFolder) + "\\kernel32_" + BaseText(kernel32_->Base) + ".dll.tags";
    system_.AddFile(tags, {'x'});
    DumpOutcome outcome = Dump(*kernel32_);
    EXPECT_EQ(outcome.error, tags + " exists and was not replaced");
    EXPECT_TRUE(system_.writtenFiles.empty());

    const std::string path = std::string(kFolder) + "\\kernel32_" + BaseText(kernel32_->Base) + ".dll";
    system_.AddFile(path, {1, 2, 3});
    outcome = Dump(*kernel32_);
    EXPECT_EQ(outcome.error, path + " exists and was not replaced");
    EXPECT_TRUE(outcome.files.empty());
    EXPECT_EQ(Written("kernel32_" + BaseText(kernel32_->Base) + ".dll"), (std::vector<std::uint8_t>{1, 2, 3}));

    outcome = Dump(*kernel32_, true);
    EXPECT_EQ(outcome.error, "");
    EXPECT_GT(Written("kernel32_" + BaseText(kernel32_->Base) + ".dll").size(), 3u);

    system_.writtenFiles.clear();
    outcome = Dump(*kernel32_, true, 2u << 20);  // the module fits, its clean image no longer does
    EXPECT_EQ(outcome.error, Format("kernel32.dll (0x%x bytes with its clean image) would pass the limit of 2 MiB for "
                                    "one run of dumps: it is not written",
                                    2 * kernel32_->Size));
    EXPECT_TRUE(system_.writtenFiles.empty());
}

// A name the target wrote into its loader list stays a name inside the chosen folder.
TEST_P(EntryDumpTest, NamesFromTheTargetStayInsideTheFolder) {
    TModule forged;
    forged.Kind = mkModule;
    forged.Path = "C:\\x\\..\\..\\CON:evil\x01name..";
    forged.Name = "evil";
    forged.Base = 0x10000;
    EXPECT_EQ(DumpFileName(forged, false, true, true), "evil_name_00010000.dll");
    forged.Path = "C:\\x\\..";
    EXPECT_EQ(DumpFileName(forged, true, true, false), "module_0000000000010000.exe");
}

INSTANTIATE_TEST_SUITE_P(BothWordSizes, EntryDumpTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "PE64" : "PE32"; });

}  // namespace
}  // namespace corvalent
