// The loader's records read from the target's memory, in both layouts: the
// 32-bit environment block of a WOW64 process where Windows and Wine keep
// it, and load-order lists whole, forged or cut short.
#include "discovery/loader_list.h"

#include <gtest/gtest.h>

#include <functional>

#include "discovery/module_list.h"
#include "support/log_fixture.h"
#include "support/simulated_wow64.h"

namespace corvalent {
namespace {

constexpr std::uint64_t kListAddress = 0x00300000;

// Runs each test once per pointer size; the parameter is true for the 64-bit layout. The helpers
// below translate an entry's address into the address of one field, so a test can damage a single
// pointer without knowing the layout.
class LoaderListTest : public testing::LoggedTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        sim_ = &system_.AddProcess(1234, "demo.exe");
    }
    bool Is64() const { return GetParam(); }
    // Asks for query and read rights, which is what reading the records takes. A fresh handle is
    // opened per call and, when used as a temporary, lives until the full expression ends.
    std::unique_ptr<ProcessHandle> Open() {
        return system_.OpenProcess(1234, access::kProcessQueryInformation | access::kProcessVmRead);
    }
    // Where a field of an entry lies, in the parameter's layout.
    std::uint64_t Flink(std::uint64_t entry) const { return entry; }
    // Three doubly linked list nodes come first in an entry: six pointers, which take 0x18 bytes
    // with 32-bit pointers and 0x30 with 64-bit ones.
    std::uint64_t DllBase(std::uint64_t entry) const { return entry + (Is64() ? 0x30 : 0x18); }
    // The buffer pointer follows the string's two 16-bit lengths, and in the 64-bit layout four
    // bytes of padding as well, so the string itself starts at 0x24 or 0x48.
    std::uint64_t FullNameBuffer(std::uint64_t entry) const { return entry + (Is64() ? 0x50 : 0x28); }
    std::uint64_t BaseNameBuffer(std::uint64_t entry) const { return entry + (Is64() ? 0x60 : 0x30); }
    // The width has to follow the layout: an eight-byte write into a 32-bit entry would also
    // overwrite the field after the pointer.
    void PokePointer(std::uint64_t address, std::uint64_t value) {
        if (Is64()) {
            sim_->Write<std::uint64_t>(address, value);
        } else {
            sim_->Write<std::uint32_t>(address, static_cast<std::uint32_t>(value));
        }
    }

    testing::SimulatedSystem system_;
    testing::SimProcess* sim_ = nullptr;
};

// The third entry has a name and folder outside ASCII, given in UTF-8, so the tests also cover the
// conversion from the loader's UTF-16 strings.
const std::vector<ModuleEntry> kModules = {
    {"demo.exe", "C:\\apps\\demo.exe", 0x00400000, 0x5000},
    {"ntdll.dll", "C:\\WINDOWS\\system32\\ntdll.dll", 0x7BC00000, 0xB0000},
    {"\xD0\xB6.dll", "C:\\\xD0\x9F\xD1\x80\xD0\xBE\\\xD0\xB6.dll", 0x10000000, 0x1000},  // "ж.dll" in a Cyrillic folder
};

TEST_P(LoaderListTest, AWholeListInLoadOrder) {
    const auto written = testing::WriteLoaderList(*sim_, kListAddress, kModules, Is64());
    const auto list = ReadLoaderList(*Open(), written.loaderData, Is64());
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->complete);
    ASSERT_EQ(list->modules.size(), kModules.size());
    for (std::size_t i = 0; i < kModules.size(); ++i) {
        SCOPED_TRACE(kModules[i].name);
        EXPECT_EQ(list->modules[i].name, kModules[i].name);
        EXPECT_EQ(list->modules[i].path, kModules[i].path);
        EXPECT_EQ(list->modules[i].base, kModules[i].base);
        EXPECT_EQ(list->modules[i].size, kModules[i].size);
    }
    // Missing loader data gives no list at all, in contrast to a list that starts well and breaks
    // off, which is returned as incomplete.
    EXPECT_FALSE(ReadLoaderList(*Open(), 0x00A00000, Is64()));  // no loader data there
}

TEST_P(LoaderListTest, AForgedListEndsWhereItCanNoLongerBeFollowed) {
    const struct {
        std::string name;
        // Damages a freshly written list through the entry addresses the writer returned; listed
        // and complete then say what must survive.
        std::function<void(const testing::WrittenLoaderList&)> forge;
        std::vector<std::string> listed;
        bool complete;
    } cases[] = {
        {"a loop back to the first entry", [&](const auto& w) { PokePointer(Flink(w.entries[1]), w.entries[0]); },
         {"demo.exe", "ntdll.dll"}, false},
        {"an entry that loops onto itself", [&](const auto& w) { PokePointer(Flink(w.entries[0]), w.entries[0]); },
         {"demo.exe"}, false},
        {"a link into unmapped memory", [&](const auto& w) { PokePointer(Flink(w.entries[1]), 0x00A00000); },
         {"demo.exe", "ntdll.dll"}, false},
        {"an entry without a base", [&](const auto& w) { PokePointer(DllBase(w.entries[1]), 0); },
         {"demo.exe", "\xD0\xB6.dll"}, true},
        {"names that cannot be read", [&](const auto& w) {
             // With an unreadable base name, demo.exe is taken from the end of its path. With an
             // unreadable path, ntdll.dll still has its base name. Neither stops the walk, so the
             // list stays complete.
             PokePointer(BaseNameBuffer(w.entries[0]), 0x00A00000);  // the name comes from the path then
             PokePointer(FullNameBuffer(w.entries[1]), 0x00A00000);
         }, {"demo.exe", "ntdll.dll", "\xD0\xB6.dll"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row writes to the same address, so the regions of the row before, with their
        // damaged pointers, have to go first.
        sim_->regions.clear();
        const auto written = testing::WriteLoaderList(*sim_, kListAddress, kModules, Is64());
        c.forge(written);
        const auto list = ReadLoaderList(*Open(), written.loaderData, Is64());
        ASSERT_TRUE(list);
        // Incomplete means the links could not be followed to the end. An entry without a base is
        // skipped instead, and since its link still works the walk reaches the end and the list
        // counts as complete.
        EXPECT_EQ(list->complete, c.complete);
        std::vector<std::string> names;
        for (const ModuleEntry& module : list->modules) names.push_back(module.name);
        EXPECT_EQ(names, c.listed);
    }
    const auto list = ReadLoaderList(*Open(), testing::WriteLoaderList(*sim_, kListAddress, kModules, Is64()).loaderData, Is64());
    EXPECT_EQ(list->modules[1].path, "C:\\WINDOWS\\system32\\ntdll.dll");  // untouched once written anew
}

// The name generator turns the bare parameter into Layout32 or Layout64 in the test names.
INSTANTIATE_TEST_SUITE_P(BothLayouts, LoaderListTest, ::testing::Values(false, true),
                         [](const auto& parameter) { return parameter.param ? "Layout64" : "Layout32"; });

TEST(Wow64EnvironmentBlock, WhereWindowsAndWineKeepIt) {
    constexpr std::uint64_t kNative = 0x7FFD0000;
    // An answer of 0 means the process is not WOW64, and a failed query gives no block either. A
    // nonzero answer is taken as the address only if it is page-aligned and below 4 GiB:
    // 0x7EFDE000 passes, 0x7EFDE010 does not. Otherwise the block is expected one page after the
    // native one, here 0x7FFD0000 + 0x1000 = 0x7FFD1000, which cannot be worked out when the
    // native address is missing.
    const struct {
        std::string name;
        std::optional<std::uint64_t> answer;  // of the WOW64 query
        std::optional<std::uint64_t> native;  // of the basic query
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"no WOW64 process", 0, kNative, std::nullopt},
        {"Windows: the block's address", 0x7EFDE000, kNative, 0x7EFDE000},
        {"Wine: 1, and the block one page after the native one", 1, kNative, kNative + 0x1000},
        {"no page of its own: Wine's layout", 0x7EFDE010, kNative, kNative + 0x1000},
        {"above 4 GiB: Wine's layout", 0x100000000ull, kNative, kNative + 0x1000},
        {"the WOW64 query fails", std::nullopt, kNative, std::nullopt},
        {"Wine's answer without a native block", 1, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new system for each row keeps the answers set for one process from reaching the next.
        testing::SimulatedSystem system;
        testing::SimProcess& process = system.AddProcess(1234, "demo.exe");
        process.wow64Information = c.answer;
        process.peb = c.native;
        EXPECT_EQ(Wow64EnvironmentBlock(*system.OpenProcess(1234, access::kProcessQueryInformation)), c.expected);
    }
}

// The module list of a WOW64 process whose loader lists cannot be read.
class Wow64ModuleListTest : public testing::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        sim_ = &system_.AddProcess(1234, "demo.exe");
        wow64_ = std::make_unique<testing::SimulatedWow64Process>(system_, *sim_);
        // One module lies below 4 GiB and one far above it, so the two belong to the program's
        // 32-bit list and the 64-bit list respectively.
        sim_->modules = {{"demo.exe", "C:\\apps\\demo.exe", 0x00400000, 0x5000},
                         {"ntdll.dll", "C:\\WINDOWS\\system32\\ntdll.dll", 0x7FF610000000, 0x100000}};
        wow64_->Finish();
        process_.Pid = 1234;
        process_.Name = "demo.exe";
        process_.IsWow64 = true;
        system_.tool64 = true;
    }

    testing::SimulatedSystem system_;
    TModuleDatabase database_;
    Environment environment_{system_, database_, system_.directories};
    testing::SimProcess* sim_ = nullptr;
    // Declared after system_, which it is constructed with, so it is destroyed before it.
    std::unique_ptr<testing::SimulatedWow64Process> wow64_;
    TProcess process_;
};

TEST_F(Wow64ModuleListTest, TheProgramsListIsNeededTheSystemLayersIsNot) {
    EXPECT_EQ(GetModules(process_, environment_), 2);
    // Bitness belongs to the module, not the process: a WOW64 process holds 32-bit and 64-bit
    // modules side by side.
    EXPECT_FALSE(process_.Modules.Items(0).Is64Bit);
    EXPECT_TRUE(process_.Modules.Items(1).Is64Bit);

    // Without the 64-bit list the program's modules are still listed, and the log says what is missing.
    sim_->Write<std::uint64_t>(wow64_->SystemLoaderData() + 0x10, 0x00A00000);
    // The damaged pointer is the head of the 64-bit load-order list, so that walk fails at its
    // first step and just the program's own module is left.
    EXPECT_EQ(GetModules(process_, environment_), 1);
    EXPECT_TRUE(Logged("[01:02:03] The 64-bit loader list of [1234] demo.exe cannot be read to its end"));

    // Without the program's list there is no module list: both attempts fail.
    sim_->RemoveRegion(testing::SimulatedWow64Process::kRecords);
    EXPECT_EQ(GetModules(process_, environment_), 0);
    // The entry listed by the previous call must be gone too; a failed attempt does not leave old
    // modules behind.
    EXPECT_EQ(process_.Modules.Count(), 0u);
    EXPECT_TRUE(Logged("[01:02:03] Error creating module-snapshot for [1234] demo.exe (1)"));
    // The numbers in the messages are those of the attempts, so a second line shows that the
    // failure was retried once.
    EXPECT_TRUE(Logged("[01:02:03] Error creating module-snapshot for [1234] demo.exe (2)"));
}

}  // namespace
}  // namespace corvalent
