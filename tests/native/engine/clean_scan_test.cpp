// A process that nobody hooked scans clean, whatever the switches.
#include "native/engine/engine_fixture.h"
#include "support/api_set_builder.h"

namespace corvalent {
namespace {

class CleanScan : public testing::EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CleanScan, RealDllsRelocatedToOtherBasesGiveNoFinding) {
    const bool is64 = GetParam();
    LoadProcess(is64, testing::CommonWineDlls());
    ASSERT_GE(process_.Modules.Count(), 20u);
    // The system's API set map, which the process was given too: contracts are bound through it.
    const std::vector<std::uint8_t> map = testing::WineApiSetMap(is64);
    ASSERT_FALSE(map.empty());
    testing::GiveEveryProcessTheMap(system_, *sim_, map);
    for (const auto& module : process_.Modules)
        EXPECT_NE(module->Base, 0u) << module->Name;

    const THookList& hooks = Scan();
    EXPECT_EQ(hooks.Count(), 0u) << Describe(hooks);
    // Every module was compared: copies and clean images are attached, relocations released.
    for (const auto& module : process_.Modules) {
        EXPECT_NE(module->MemCopy, nullptr) << module->Name;
        EXPECT_NE(module->CleanImage, nullptr) << module->Name;
        EXPECT_EQ(module->Relocations, nullptr) << module->Name;
    }
    for (const auto& line : log_.Lines()) EXPECT_NE(line.color, LogColor::Red) << line.text;
}

INSTANTIATE_TEST_SUITE_P(BothKinds, CleanScan, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "PE64" : "PE32"; });

}  // namespace
}  // namespace corvalent
