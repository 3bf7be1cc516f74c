// The names both front ends give hooked functions and destinations, the
// technique texts, and the tag lines of a dump.
#include <gtest/gtest.h>

#include <memory>

#include "discovery/exports.h"
#include "views/finding_names.h"

namespace corvalent::testing {
namespace {

// Only USER32.dll gets an export list, so an address in target.exe can be named no closer than
// module plus offset. Its exports start at 0x7B601000 and 0x7B601230, and the expected texts below
// are worked out from these two entries.
class FindingNames : public ::testing::Test {
protected:
    void SetUp() override {
        process_.Pid = 1234;
        process_.Name = "target.exe";
        program_ = &Add("target.exe", 0x00400000, 0x10000);
        user32_ = &Add("USER32.dll", 0x7B600000, 0x20000);
        exports_.Add({0x1000, 1, "CharNextA", false});
        exports_.Add({0x1230, 2, "CharNextExW", false});
        user32_->Exports = &exports_;
        // Report adds through this list, so it has to exist before a test reports its first
        // finding.
        process_.Hooks = MakeHookList();
    }
    TModule& Add(const char* name, std::uint64_t base, std::uint64_t size) {
        auto module = std::make_unique<TModule>();
        module->Owner = &process_;
        module->Name = name;
        module->Base = base;
        module->Size = size;
        return process_.Modules.Add(std::move(module));
    }
    THook& Report(THookKind kind, std::uint64_t address, std::uint64_t size, std::uint64_t destination) {
        auto hook = std::make_unique<THook>();
        hook->Process = &process_;
        hook->Module = user32_;
        hook->Kind = kind;
        hook->Address = address;
        hook->Size = size;
        hook->Destination = destination;
        // The reference is taken before the move because the move leaves the local pointer empty.
        // Tests use it to fill in further fields once the finding is in the list.
        THook& added = *hook;
        process_.Hooks->Add(std::move(hook));
        return added;
    }

    TProcess process_;
    TModule* program_ = nullptr;
    TModule* user32_ = nullptr;
    TExportList exports_;
};

TEST_F(FindingNames, FunctionsAreNamedByTheExportTheChangeCovers) {
    using views::Naming;
    // Each row names one change in three ways. The first change covers 0x7B60122B to 0x7B601231
    // and so reaches the entry at 0x7B601230, which gives CharNextExW-5. With five bytes from the
    // same start it ends just before the entry. The nearest export is then CharNextA, 0x122B -
    // 0x1000 = 0x22B bytes back, and the other two namings fall back to the module.
    const struct {
        const char* what;
        std::uint64_t address;
        std::uint64_t size;
        std::string nearest, exact, bracket;
    } cases[] = {
        {"hot patch from the padding above", 0x7B60122B, 7, "USER32.dll->CharNextExW-5", "USER32.dll->CharNextExW-5",
         "USER32.dll->CharNextExW-5"},
        {"at the entry", 0x7B601230, 5, "USER32.dll->CharNextExW", "USER32.dll->CharNextExW", "USER32.dll->CharNextExW"},
        {"inside the function", 0x7B601240, 2, "USER32.dll->CharNextExW+0x10", "USER32.dll+0x1240",
         "USER32.dll [0x7B601240]"},
        {"padding that stops short of the entry", 0x7B60122B, 5, "USER32.dll->CharNextA+0x22B", "USER32.dll+0x122B",
         "USER32.dll [0x7B60122B]"},
        {"before every export", 0x7B600800, 1, "USER32.dll+0x800", "USER32.dll+0x800", "USER32.dll [0x7B600800]"},
        {"in no entry", 0x00300000, 1, "0x00300000", "0x00300000", "0x00300000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(views::AddressName(process_, c.address, Naming::NearestExport, c.size), c.nearest);
        EXPECT_EQ(views::AddressName(process_, c.address, Naming::ExactExport, c.size), c.exact);
        EXPECT_EQ(views::AddressName(process_, c.address, Naming::Bracket, c.size), c.bracket);
    }

    THook& hotPatch = Report(hkPatch, 0x7B60122B, 7, 0x00401000);
    EXPECT_EQ(views::FunctionName(process_, hotPatch), "USER32.dll->CharNextExW-5");
    // An import slot of the program names the function it should lead to.
    THook& import = Report(hkIAT, 0x7B601230, 4, 0x00401000);
    import.RestoreAddress = 0x00402010;
    import.RestoreData = 0x7B601230;
    // The slot itself lies at RestoreAddress, inside target.exe, yet the name is that of a
    // USER32.dll function.
    EXPECT_EQ(views::FunctionName(process_, import), "USER32.dll->CharNextExW");
    // A data slot that never held a function is named by its own place.
    THook& pointer = Report(hkPointer, 0x7B601238, 0, 0x00401000);
    // The slot lies 8 bytes after CharNextExW. Naming by nearest export would give
    // CharNextExW+0x8, so the expected text also pins that no such guess is made.
    EXPECT_EQ(views::FunctionName(process_, pointer), "USER32.dll+0x1238");
}

TEST_F(FindingNames, TechniqueTextsAndTagLines) {
    THook& hotPatch = Report(hkPatch, 0x7B60122B, 7, 0x00401000);
    hotPatch.Technique = TTechnique{"credential and input API hook", "T1056.004", "CharNextExW is detoured: ..."};
    // A breakpoint record has no address or module of its own here. Its place comes from
    // Destination, which is why its tag is expected in USER32.dll.
    THook& breakpoint = Report(hkHardwareBreakpoint, 0, 77, 0x7B601230);
    breakpoint.Module = nullptr;
    breakpoint.Technique = TTechnique{"exception-handler hook", "", "An exception handler ..."};
    THook& import = Report(hkIAT, 0x7B601230, 4, 0x00401000);
    import.RestoreAddress = 0x00402010;
    import.RestoreData = 0x7B601230;

    EXPECT_EQ(views::TechniqueText(hotPatch), "credential and input API hook (T1056.004)");
    // With an empty identifier the parentheses are left out as well.
    EXPECT_EQ(views::TechniqueText(breakpoint), "exception-handler hook");
    EXPECT_EQ(views::TechniqueText(import), "");
    EXPECT_EQ(views::TechniqueLine(process_, hotPatch),
              "credential and input API hook (T1056.004) at USER32.dll->CharNextExW-5: CharNextExW is detoured: ...");

    const auto inUser32 = views::TagsOf(process_, *user32_);
    // The import also carries USER32.dll as its module but is not counted here, since tags go by
    // where the changed bytes lie.
    ASSERT_EQ(inUser32.size(), 2u);
    EXPECT_EQ(inUser32[0].rva, 0x122Bu);
    EXPECT_EQ(inUser32[0].text, "USER32.dll->CharNextExW-5->target.exe+0x1000");
    EXPECT_EQ(inUser32[0].size, 7u);
    EXPECT_EQ(inUser32[1].rva, 0x1230u);  // the breakpoint sits at the export; it leads nowhere
    EXPECT_EQ(inUser32[1].text, "USER32.dll->CharNextExW");
    // The tag covers one byte, whatever the record's Size of 77 says.
    EXPECT_EQ(inUser32[1].size, 1u);
    const auto inProgram = views::TagsOf(process_, *program_);
    ASSERT_EQ(inProgram.size(), 1u);  // the import slot lies in the program
    // The offset comes from RestoreAddress: 0x00402010 - 0x00400000 = 0x2010.
    EXPECT_EQ(inProgram[0].rva, 0x2010u);
    EXPECT_EQ(inProgram[0].text, "USER32.dll->CharNextExW->target.exe+0x1000");

    user32_->HugePatch = true;  // its patches are discarded as one huge patch: no tag either
    // The count falls from two to one: the breakpoint is not a patch and keeps its tag.
    EXPECT_EQ(views::TagsOf(process_, *user32_).size(), 1u);
}

}  // namespace
}  // namespace corvalent::testing
