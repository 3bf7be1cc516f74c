/*
 * Checks how the modules, mappings and executable regions of a process are listed, looked up,
 * named and copied, using a simulated system in place of a live one. The fixture holds two views
 * of one process, joined by pid 1234: the simulated target, which a test shapes, and the TProcess
 * record, which GetModules, GetMappings and ReadModuleMemory fill. GetModules starts the list
 * afresh and GetMappings adds to it, so the module listing has to run first. The last test needs
 * no target: it compares the address look-up with a plain search over a hand-made list.
 */
#include "discovery/module_list.h"

#include <gtest/gtest.h>

#include "core/options.h"
#include "discovery/mappings.h"
#include "support/log_fixture.h"
#include "support/simulated_system.h"
#include "support/wine_pe_files.h"

namespace corvalent {
namespace {

using testing::SimRegion;

constexpr char kKernel32[] = "C:\\WINDOWS\\system32\\kernel32.dll";
constexpr char kUser32[] = "C:\\WINDOWS\\system32\\user32.dll";

class DiscoveryTest : public testing::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // The options are globals that some tests change, such as TempSuspend, so they are reset
        // before and after each test to keep one test's settings out of the next.
        ResetOptionsToBuiltIn();
        simProcess_ = &system_.AddProcess(1234, "demo.exe");
        // The single thread is the probe for suspension: its suspendCount and resumeCalls show
        // whether a call stopped the target and let it run again.
        simProcess_->threads = {{.id = 20}};
        process_.Pid = 1234;
        process_.Name = "demo.exe";
        process_.ImagePath = "C:\\apps\\demo.exe";
        system_.AddHostFile(kKernel32, testing::WinePeFile(false, "kernel32.dll"));
        system_.AddHostFile(kUser32, testing::WinePeFile(false, "user32.dll"));
    }
    void TearDown() override {
        ResetOptionsToBuiltIn();
        LoggedTest::TearDown();
    }

    // Maps a file into the target and returns the size of the mapped image. The path must already
    // be a host file, because the result of reading it is dereferenced unchecked. With `hidden`
    // the image is in memory but missing from the module snapshot.
    std::uint64_t Load(std::uint64_t base, const std::string& path, bool hidden = false) {
        return simProcess_->MapImage(base, *system_.ReadWholeFile(path), path, hidden);
    }

    testing::SimulatedSystem system_;
    TModuleDatabase database_;
    // Built from the two members above, so it has to be declared after them. Later changes to
    // system_, such as tool64, are seen through it.
    Environment environment_{system_, database_, system_.directories};
    testing::SimProcess* simProcess_ = nullptr;
    TProcess process_;
};

TEST_F(DiscoveryTest, ModulesOfTheSnapshotWithNormalisedPaths) {
    simProcess_->modules = {{"demo.exe", "\\??\\C:\\apps\\demo.exe", 0x400000, 0x5000},
                            {"ntdll.dll", "\\SystemRoot\\System32\\ntdll.dll", 0x7C900000, 0xB0000},
                            {"x.dll", "\\??\\D:\\x.dll", 0x10000000, 0x1000}};
    EXPECT_EQ(GetModules(process_, environment_), 3);
    ASSERT_EQ(process_.Modules.Count(), 3u);
    EXPECT_EQ(process_.Modules.Items(0).Path, "C:\\apps\\demo.exe");
    // The main image is the module whose path agrees with the process's ImagePath, which only
    // works once both are in the same normalised form.
    EXPECT_TRUE(process_.Modules.Items(0).IsMainImage);
    EXPECT_EQ(process_.Modules.Items(1).Path, "C:\\WINDOWS\\System32\\ntdll.dll");
    EXPECT_FALSE(process_.Modules.Items(1).IsMainImage);
    EXPECT_EQ(process_.Modules.Items(1).Owner, &process_);
    EXPECT_EQ(process_.Modules.Items(1).Kind, mkModule);
    EXPECT_TRUE(Logged("[01:02:03] Getting Modules for [1234] demo.exe"));

    // Listing again leaves each module once; a process without image path has no main image.
    process_.ImagePath.clear();
    EXPECT_EQ(GetModules(process_, environment_), 3);
    EXPECT_EQ(process_.Modules.Count(), 3u);
    for (const auto& module : process_.Modules) EXPECT_FALSE(module->IsMainImage);

    // Pid 0 is refused with -1, and the three modules of the previous listing are dropped rather
    // than left behind as stale entries.
    process_.Pid = 0;
    EXPECT_EQ(GetModules(process_, environment_), -1);
    EXPECT_EQ(process_.Modules.Count(), 0u);

    // A 32-bit tool on a 64-bit system lists none of the native 64-bit
    // processes rather than a wrong picture of them; the 64-bit tool lists them.
    process_.Pid = 1234;
    process_.Is64Bit = true;
    EXPECT_EQ(GetModules(process_, environment_), -1);
    EXPECT_EQ(process_.Modules.Count(), 0u);
    EXPECT_TRUE(Logged("[01:02:03] [1234] demo.exe is a 64-bit process: this 32-bit build lists and scans 32-bit processes only"));
    system_.tool64 = true;
    EXPECT_EQ(GetModules(process_, environment_), 3);
    // The snapshot entries above carry no bitness, so each module takes it from the process
    // record.
    for (const auto& module : process_.Modules) EXPECT_TRUE(module->Is64Bit) << module->Name;
}

TEST_F(DiscoveryTest, SecondSnapshotAttemptLiftsTheLoaderDataGuard) {
    simProcess_->modules = {{"demo.exe", "C:\\apps\\demo.exe", 0x400000, 0x5000}};
    // The region covers 0x250000 to 0x251FFF and loaderData points to 0x250010 inside it, so the
    // guard to lift has to be found through that pointer.
    simProcess_->AddRegion({.base = 0x250000, .size = 0x2000, .protect = memory::kReadWrite | memory::kGuard});
    simProcess_->loaderData = 0x250010;
    // One failure means that the first attempt fails and the retry succeeds.
    simProcess_->moduleSnapshotFailures = 1;
    TempSuspend = true;

    std::vector<std::uint32_t> protectAtSnapshot;
    std::vector<std::uint32_t> suspendCountAtSnapshot;
    auto& process = *simProcess_;
    // The hook runs at each attempt, the failing one included, and so records the target's state
    // at moments that are over when GetModules returns.
    process.onModuleSnapshot = [&] {
        protectAtSnapshot.push_back(process.RegionAt(0x250000)->protect);
        suspendCountAtSnapshot.push_back(process.threads[0].suspendCount);
    };
    // A listing that needed the retry returns 0, unlike the count returned by a first success, so
    // the number of modules has to be read from the list.
    EXPECT_EQ(GetModules(process_, environment_), 0);
    EXPECT_EQ(process_.Modules.Count(), 1u);
    // The first attempt sees the guard; the second sees it lifted and the threads suspended.
    EXPECT_EQ(protectAtSnapshot, (std::vector<std::uint32_t>{memory::kReadWrite | memory::kGuard, memory::kReadWrite}));
    EXPECT_EQ(suspendCountAtSnapshot, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(process.RegionAt(0x250000)->protect, memory::kReadWrite | memory::kGuard);  // restored
    EXPECT_EQ(process.threads[0].suspendCount, 0u);
    // One resume with a final count of 0 shows that the suspension for the retry was undone
    // exactly once.
    EXPECT_EQ(process.threads[0].resumeCalls, 1);
    EXPECT_TRUE(Logged("[01:02:03] Error creating module-snapshot for [1234] demo.exe (1)"));
    EXPECT_TRUE(Logged("[01:02:03] Retrying Getting Modules for [1234] demo.exe"));

    // Now the retry fails too. There is no third attempt, and the module found by the previous
    // call is gone from the list.
    process.moduleSnapshotFailures = 2;
    EXPECT_EQ(GetModules(process_, environment_), 0);
    EXPECT_EQ(process_.Modules.Count(), 0u);
    EXPECT_TRUE(Logged("[01:02:03] Error creating module-snapshot for [1234] demo.exe (2)"));
}

TEST_F(DiscoveryTest, LookUpsAndAddressTexts) {
    // Only the size of this image is used below. The record for it gets another base, which does
    // no harm because export RVAs do not depend on the base.
    const std::uint64_t kernelSize = Load(0x7B000000, kKernel32);
    simProcess_->modules.clear();
    auto& first = process_.Modules.Add(std::make_unique<TModule>());
    first.Name = "first.dll";
    first.Path = "C:\\x\\first.dll";
    first.Base = 0x10000000;
    first.Size = 0x1000;
    first.Owner = &process_;
    auto& second = process_.Modules.Add(std::make_unique<TModule>());
    second.Name = "kernel32.dll";
    second.Path = kKernel32;
    second.Base = 0x10001000;  // starts where the first one ends
    second.Size = kernelSize;
    second.Owner = &process_;
    database_.LoadExports(second, system_);

    // 0x10000000 + 0x1000 is 0x10001000, which is also the base of the second module. Both hold
    // the address, and the earlier list entry wins; one byte further only the second holds it.
    EXPECT_EQ(process_.Modules.FindByAddress(0x10001000), &first);  // the end is inclusive
    EXPECT_EQ(process_.Modules.FindByAddress(0x10001001), &second);
    EXPECT_EQ(process_.Modules.FindByAddress(0x0FFFFFFF), nullptr);
    // A name matches when it contains the text, whatever the case. "DLL" is in both names, so the
    // first entry in list order is the answer.
    EXPECT_EQ(process_.Modules.FindByFileName("KERNEL"), &second);
    EXPECT_EQ(process_.Modules.FindByFileName("x\\first"), nullptr);  // only the file name counts
    EXPECT_EQ(process_.Modules.FindByFileName("DLL"), &first);
    // Looking up by base wants an exact match, so this address gives the second module although
    // FindByAddress gives the first.
    EXPECT_EQ(process_.Modules.FindByBase(0x10001000), &second);
    EXPECT_TRUE(process_.Modules.HasBase(0x10000000));

    // Zero stands for "not found"; the assertion below stops the test before the module's own base
    // could be formatted as if it were the function.
    std::uint64_t sleepRva = 0;
    for (const TExport& entry : *second.Exports)
        if (entry.Name == "Sleep") sleepRva = entry.Rva;
    ASSERT_NE(sleepRva, 0u);
    EXPECT_EQ(FormatAddress(second, second.Base + sleepRva, true), "kernel32.dll->Sleep");
    // Without symbols the text is the module and the offset: 0x10000ABC - 0x10000000 = 0xABC. When
    // symbols are wanted but the module has no exports loaded, the full address stands in brackets
    // instead.
    EXPECT_EQ(FormatAddress(first, 0x10000ABC, false), "first.dll+0xABC");
    EXPECT_EQ(FormatAddress(first, 0x10000ABC, true), "first.dll [0x10000ABC]");
    EXPECT_EQ(DescribeAddress(process_, 0x10000010, false, false), "[1234] demo.exe!first.dll+0x10");
    // 0x00401000 lies below both modules, so the bare address takes the place of module and
    // offset. The first flag drops the process prefix.
    EXPECT_EQ(DescribeAddress(process_, 0x00401000, false, false), "[1234] demo.exe!0x00401000");
    EXPECT_EQ(DescribeAddress(process_, 0x00401000, true, false), "0x00401000");
    process_.Is64Bit = true;
    // Addresses of a 64-bit process are padded to 16 digits, those of a 32-bit one to 8.
    EXPECT_EQ(DescribeAddress(process_, 0x7FF612340000, true, true), "0x00007FF612340000");
}

TEST_F(DiscoveryTest, ReadModuleMemoryCopiesTheModuleAndLeavesTheTargetAsItWas) {
    Load(0x7B000000, kKernel32);
    ASSERT_EQ(GetModules(process_, environment_), 1);
    TModule& kernel32 = process_.Modules.Items(0);
    TempSuspend = true;
    ReadModuleMemory(kernel32, system_);
    ASSERT_NE(kernel32.MemCopy, nullptr);
    EXPECT_EQ(kernel32.MemCopy->Size(), kernel32.Size);
    // 'M' is the first byte of the DOS header, so the copy starts at the module's base.
    EXPECT_EQ(kernel32.MemCopy->Bytes()[0], 'M');
    EXPECT_EQ(simProcess_->threads[0].suspendCount, 0u);
    EXPECT_EQ(simProcess_->threads[0].resumeCalls, 1);

    // A region whose read fails costs only its own pages.
    kernel32.MemCopy.reset();
    // This region lies past the first page, so the header stays readable and the copy can still be
    // checked by its first byte.
    SimRegion& failing = *simProcess_->RegionAt(0x7B001000);
    failing.unreadable = true;
    ReadModuleMemory(kernel32, system_);
    ASSERT_NE(kernel32.MemCopy, nullptr);
    EXPECT_EQ(kernel32.MemCopy->Bytes()[0], 'M');
    ASSERT_EQ(kernel32.Unread.size(), 1u);
    // Unread ranges are offsets from the module's base: a region at 0x7B001000 would be recorded
    // as 0x1000.
    EXPECT_EQ(kernel32.Unread[0].offset, failing.base - 0x7B000000);
    EXPECT_EQ(kernel32.Unread[0].size, failing.size);
    EXPECT_EQ(kernel32.Unread[0].cause, UnreadCause::ReadFailed);
}

TEST_F(DiscoveryTest, MappingsAndExecutableRegionsOfTheAddressSpace) {
    Load(0x7B000000, kKernel32);                        // loaded normally
    const std::uint64_t hiddenSize = Load(0x20000000, kUser32, true);  // no loader entry
    // Mapped files are reported by device path, while the records are expected to hold
    // drive-letter paths, so the walk has to translate them.
    const std::string dataPath = system_.DevicePath("C:\\data\\table.bin");
    simProcess_->AddRegion({.base = 0x300000, .size = 0x2000, .protect = memory::kReadOnly, .type = memory::kMapped,
                            .mappedFile = dataPath});
    simProcess_->AddRegion({.base = 0x310000, .size = 0x2000, .protect = memory::kReadOnly, .type = memory::kMapped,
                            .mappedFile = dataPath});
    simProcess_->AddRegion({.base = 0x320000, .size = 0x1000, .protect = memory::kReadWrite, .type = memory::kMapped});
    // An image region whose file does not exist on the host: it is still listed with its path, but
    // gets a placeholder name and no exports.
    simProcess_->AddRegion({.base = 0x330000, .size = 0x1000, .protect = memory::kReadOnly, .type = memory::kImage,
                            .mappedFile = system_.DevicePath("C:\\gone\\ghost.dll")});
    // Two regions of one allocation with different protection. They are listed apart, each named
    // after its own base and not after the shared allocation base.
    simProcess_->AddRegion({.base = 0x500000, .size = 0x1000, .allocationBase = 0x500000, .protect = memory::kExecuteReadWrite});
    simProcess_->AddRegion({.base = 0x501000, .size = 0x2000, .allocationBase = 0x500000, .protect = memory::kExecuteRead});
    // Neither of these two regions is expected in the list: the first is executable but guarded,
    // the second is not executable.
    simProcess_->AddRegion({.base = 0x600000, .size = 0x1000, .protect = memory::kExecuteReadWrite | memory::kGuard});
    simProcess_->AddRegion({.base = 0x610000, .size = 0x1000, .protect = memory::kReadWrite});

    // This puts kernel32.dll in the list first, so the walk finds its image already known and does
    // not add it again as hidden.
    GetModules(process_, environment_);
    // Counts the two views of table.bin, the pagefile region and the two hidden images. The two
    // executable regions are added to the list but not to this number.
    EXPECT_EQ(GetMappings(process_, environment_), 5);

    struct Expected {
        std::string name;
        std::uint64_t base;
        std::uint64_t size;
        TModuleKind kind;
        std::string info;
        std::string path;
    };
    // Mappings follow the loader's modules in address order, and executable regions come after all
    // mappings, which is why 0x500000 stands behind 0x20000000.
    const std::vector<Expected> expected = {
        {"kernel32.dll", 0x7B000000, process_.Modules.Items(0).Size, mkModule, "", kKernel32},
        {"table.bin", 0x300000, 0x2000, mkMappedFile, "Regular Mapped File", "C:\\data\\table.bin"},
        {"table.bin", 0x310000, 0x2000, mkMappedFile, "Regular Mapped File", "C:\\data\\table.bin"},
        {"<Pagefile backed>", 0x320000, 0x1000, mkPagefile, "Pagefile region", ""},
        {"[unknown_image]", 0x330000, 0x1000, mkHiddenImage, "Mapped Image (No LDR Information)", "C:\\gone\\ghost.dll"},
        {"user32.dll", 0x20000000, hiddenSize, mkHiddenImage, "Mapped Image (No LDR Information)", kUser32},
        {"$exR500000", 0x500000, 0x1000, mkExecRegion, "[ex]ecutable [R]egion", ""},
        {"$exR501000", 0x501000, 0x2000, mkExecRegion, "[ex]ecutable [R]egion", ""},
    };
    ASSERT_EQ(process_.Modules.Count(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const TModule& module = process_.Modules.Items(i);
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(module.Name, expected[i].name);
        EXPECT_EQ(module.Base, expected[i].base);
        EXPECT_EQ(module.Size, expected[i].size);
        EXPECT_EQ(module.Kind, expected[i].kind);
        EXPECT_EQ(module.Info, expected[i].info);
        EXPECT_EQ(module.Path, expected[i].path);
    }
    // The hidden image grew over its regions (headers and every section) and has its exports.
    const TModule& hidden = process_.Modules.Items(5);
    EXPECT_NE(hidden.Crc, 0u);
    ASSERT_NE(hidden.Exports, nullptr);
    EXPECT_GT(hidden.Exports->Count(), 100u);
    EXPECT_EQ(process_.Modules.Items(4).Exports, nullptr);
    EXPECT_TRUE(Logged(Format("[01:02:03] Adding Module-Symbols (user32.dll)[CRC:%.8x] to global database", hidden.Crc)));
}

TEST_F(DiscoveryTest, MappingWalkFailures) {
    // Pid 0 gives 0 here, where GetModules gives -1.
    process_.Pid = 0;
    EXPECT_EQ(GetMappings(process_, environment_), 0);
    process_.Pid = 1234;
    simProcess_->openDenied = true;
    EXPECT_EQ(GetMappings(process_, environment_), 0);
    EXPECT_TRUE(Logged("[01:02:03] Error getting file mappings for [1234] demo.exe"));
}

// Overlapping and nested entries, one of them spanning most of the space:
// every address gives the first entry in list order that holds it.
TEST(ModuleListLookUp, AnAddressGivesTheFirstListedEntryThatHoldsIt) {
    struct Entry {
        std::uint64_t base;
        std::uint64_t size;
    };
    // The second entry covers 0x1000 to 0x7FFF1000 and so hides the smaller ones listed after it.
    // An entry of size 0 still holds its own base, and the one at 0xFFFFFFFFFFFFF000 would run
    // past the end of the address space.
    const std::vector<Entry> entries = {
        {0x00400000, 0x00010000}, {0x00001000, 0x7FFF0000}, {0x10000000, 0x00002000}, {0x10001000, 0x00000000},
        {0x00410000, 0x00001000}, {0x7FFFFFFF0000, 0x1000},  {0xFFFFFFFFFFFFF000, 0x2000}, {0x10000000, 0x00001000},
    };
    TModList list;
    for (const Entry& entry : entries) {
        auto module = std::make_unique<TModule>();
        module->Base = entry.base;
        module->Size = entry.size;
        list.Add(std::move(module));
    }
    // The reference answer: a linear search in list order, simple enough to check the real look-up
    // against.
    const auto firstHolding = [&](std::uint64_t address) -> TModule* {
        for (const auto& module : list) {
            // Compares before adding, so the end cannot wrap: for the base 0xFFFFFFFFFFFFF000 only
            // 0xFFF is left, less than the size 0x2000, and the end is clipped to UINT64_MAX.
            const std::uint64_t last = module->Size > UINT64_MAX - module->Base ? UINT64_MAX : module->Base + module->Size;
            if (address >= module->Base && address <= last) return module.get();
        }
        return nullptr;
    };
    std::vector<std::uint64_t> addresses = {0, UINT64_MAX};
    // Probes each base and each end, one below and one above, where an off-by-one would show. Sums
    // may wrap in unsigned arithmetic, which merely gives another address to try.
    for (const Entry& entry : entries)
        for (const std::int64_t delta : {-1, 0, 1})
            for (const std::uint64_t edge : {entry.base, entry.base + entry.size})
                addresses.push_back(edge + static_cast<std::uint64_t>(delta));
    for (const std::uint64_t address : addresses)
        EXPECT_EQ(list.FindByAddress(address), firstHolding(address)) << std::hex << address;
}

}  // namespace
}  // namespace corvalent
