#include "core/hook.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvalent {
namespace {

// Modules are only compared by identity here; the list never looks inside them.
alignas(8) char moduleA[1];
alignas(8) char moduleHuge[1];
TModule* const kModuleA = reinterpret_cast<TModule*>(moduleA);
TModule* const kHugeModule = reinterpret_cast<TModule*>(moduleHuge);

THookList MakeList() {
    return THookList([](const TModule* module) { return module == kHugeModule; });
}

std::unique_ptr<THook> Hook(THookKind kind, std::uint64_t address, std::uint8_t level = 0, TModule* module = kModuleA) {
    auto hook = std::make_unique<THook>();
    hook->Kind = kind;
    hook->Address = address;
    hook->Level = level;
    hook->Module = module;
    hook->TypeText = "t" + std::to_string(kind) + "@" + std::to_string(address);
    if (kind == hkPatch || kind == hkRelocation) hook->RestoreBytes = {0x8B, 0xFF};
    return hook;
}

struct AdmissionCase {
    std::string name;
    std::vector<std::unique_ptr<THook>> (*earlier)();
    std::unique_ptr<THook> (*candidate)();
    bool admitted;
};

std::vector<std::unique_ptr<THook>> None() { return {}; }
template <THookKind K, std::uint8_t Level = 0>
std::vector<std::unique_ptr<THook>> One() {
    std::vector<std::unique_ptr<THook>> hooks;
    hooks.push_back(Hook(K, 0x1000, Level));
    return hooks;
}
template <THookKind K, std::uint8_t Level = 0>
std::unique_ptr<THook> At1000() { return Hook(K, 0x1000, Level); }
template <THookKind K>
std::unique_ptr<THook> InHugeModule() { return Hook(K, 0x2000, 0, kHugeModule); }

TEST(THookList, AdmissionRules) {
    const AdmissionCase cases[] = {
        {"patch on empty list", None, At1000<hkPatch>, true},
        {"second patch at an address", One<hkPatch>, At1000<hkPatch>, false},
        {"relocation where a patch is", One<hkPatch>, At1000<hkRelocation>, false},
        {"patch where a relocation is", One<hkRelocation>, At1000<hkPatch>, false},
        // One hook never hides another of a different group.
        {"vtable where a patch is", One<hkPatch>, At1000<hkVTable>, true},
        {"patch where a guard region is", One<hkPageGuard>, At1000<hkPatch>, true},
        {"patch where an import record is", One<hkIAT>, At1000<hkPatch>, true},
        {"patch where an export record is", One<hkEAT>, At1000<hkPatch>, true},
        {"pointer level 0 where a patch is", One<hkPatch>, At1000<hkPointer, 0>, true},
        {"pointer level 0 where a vtable is", One<hkVTable>, At1000<hkPointer, 0>, false},
        {"vtable where a pointer is", One<hkPointer, 0>, At1000<hkVTable>, false},
        {"pointer level 0 where a data pointer is", One<hkPointer, 2>, At1000<hkPointer, 0>, false},
        {"pointer level 1 at a listed address", One<hkPointer, 1>, At1000<hkPointer, 1>, false},
        {"pointer level 2 at a listed address", One<hkPointer, 2>, At1000<hkPointer, 2>, true},
        {"pointer level 3 at a listed address", One<hkPatch>, At1000<hkPointer, 3>, true},
        {"second import record at an address", One<hkIAT>, At1000<hkIAT>, true},
        {"second export record at an address", One<hkEAT>, At1000<hkEAT>, true},
        {"second guard record at an address", One<hkPageGuard>, At1000<hkPageGuard>, true},
        {"hardware breakpoints share address 0", One<hkHardwareBreakpoint>, [] { return Hook(hkHardwareBreakpoint, 0x1000); }, true},
        {"patch in a huge-patch module", None, InHugeModule<hkPatch>, false},
        {"relocation in a huge-patch module", None, InHugeModule<hkRelocation>, false},
        {"import record in a huge-patch module", None, InHugeModule<hkIAT>, true},
        {"vtable in a huge-patch module", None, InHugeModule<hkVTable>, true},
    };
    for (const AdmissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        THookList list = MakeList();
        for (auto& hook : c.earlier()) ASSERT_TRUE(list.Add(std::move(hook)));
        const std::size_t before = list.Count();
        EXPECT_EQ(list.Add(c.candidate()), c.admitted);
        EXPECT_EQ(list.Count(), before + (c.admitted ? 1 : 0));
    }
}

TEST(THookList, FirstRecordAtAnAddressWinsAndOrderIsInsertionOrder) {
    THookList list = MakeList();
    list.Add(Hook(hkIAT, 0x3000));
    list.Add(Hook(hkPatch, 0x1000));
    list.Add(Hook(hkPointer, 0x1000, 3));
    list.Add(Hook(hkRelocation, 0x1000));
    list.Add(Hook(hkPatch, 0x2000));
    ASSERT_EQ(list.Count(), 4u);
    EXPECT_EQ(list.Items(0).Kind, hkIAT);
    EXPECT_EQ(list.Items(1).Kind, hkPatch);
    EXPECT_EQ(list.Items(2).Kind, hkPointer);
    EXPECT_EQ(list.Items(3).Address, 0x2000u);
    ASSERT_NE(list.FindByAddress(0x1000), nullptr);
    EXPECT_EQ(list.FindByAddress(0x1000)->Kind, hkPatch);
    EXPECT_EQ(list.FindByAddress(0x4000), nullptr);
    EXPECT_EQ(list.Items(1).RestoreBytes.size(), 2u);  // the admitted record keeps its clean bytes

    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.FindByAddress(0x1000), nullptr);
    EXPECT_TRUE(list.Add(Hook(hkPatch, 0x1000)));
}

TEST(THookList, HugePatchFlagDropsOnlyLaterRecords) {
    std::set<const TModule*> huge;
    THookList list([&](const TModule* module) { return huge.count(module) != 0; });
    list.Add(Hook(hkPatch, 0x1000));
    huge.insert(kModuleA);
    EXPECT_FALSE(list.Add(Hook(hkPatch, 0x2000)));
    EXPECT_FALSE(list.Add(Hook(hkRelocation, 0x3000)));
    EXPECT_TRUE(list.Add(Hook(hkIAT, 0x4000)));
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.Items(0).Address, 0x1000u);
}

}  // namespace
}  // namespace corvalent
