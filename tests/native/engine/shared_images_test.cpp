// Processes scanned in one run share the clean images of the files they map
// at the same bases; what each of them is found to hold must not change.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/options.h"
#include "discovery/module_list.h"
#include "engine/scan_driver.h"
#include "support/log_fixture.h"
#include "support/simulated_loader.h"
#include "support/wine_pe_files.h"

namespace corvalent {
namespace {

const std::vector<std::string> kDlls = {"kernel32.dll", "user32.dll", "advapi32.dll", "shlwapi.dll"};

// How a process of the table differs from the first one.
enum class Shape {
    SameBases,     // the same DLLs at the same bases
    ShiftedBases,  // version.dll loaded first: every DLL after it lies elsewhere
    HookedCopy,    // the same bases, its copy of kernel32.dll patched and one import redirected
};

class SharedImages : public testing::LoggedTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ResetOptionsToBuiltIn();
        system_.tool64 = GetParam();
    }
    void TearDown() override {
        ResetOptionsToBuiltIn();
        LoggedTest::TearDown();
    }

    void AddProcess(std::uint32_t pid, Shape shape) {
        auto& sim = system_.AddProcess(pid, Format("program%d.exe", pid));
        sim.threads = {{.id = pid * 10}};
        testing::SimulatedLoader loader(system_, sim, GetParam());
        if (shape == Shape::ShiftedBases) {
            ASSERT_NE(loader.LoadWineDll("version.dll"), 0u);
        }
        for (const std::string& dll : kDlls) ASSERT_NE(loader.LoadWineDll(dll), 0u) << dll;
        loader.BindAll();
        if (shape == Shape::HookedCopy) {
            const std::uint64_t function = loader.ExportAddress("kernel32.dll", "GetTickCount");
            ASSERT_NE(function, 0u);
            ASSERT_TRUE(sim.WriteBytes(function, std::vector<std::uint8_t>{0xCC, 0x90, 0xC3}));
        }
        pids_.push_back(pid);
    }

    // The process's findings, one line each, scanned with every switch.
    std::string Scan(std::uint32_t pid, Environment& environment) {
        TProcess process;
        process.Pid = pid;
        process.Name = system_.Process(pid)->name;
        process.Is64Bit = GetParam();
        GetModules(process, environment);
        StartScan(process);
        ScanProcess(process, {true, true, true, true, true, true}, environment);
        std::string findings;
        for (const auto& hook : *process.Hooks)
            findings += Format("%d ", hook->Kind) + hook->TypeText + " | " + hook->ObjectText + " | " + hook->InfoText +
                        " | " + hook->OrigText + " -> " + hook->NewText + Format(" @0x%x\n", hook->Address);
        for (const TCoverageGap& gap : process.Coverage)
            findings += Format("gap %d +0x%x 0x%x\n", static_cast<int>(gap.Reason), gap.Rva, gap.Size);
        return findings;
    }

    // Each process scanned on its own, as a run of one.
    std::map<std::uint32_t, std::string> ScanEachAlone() {
        std::map<std::uint32_t, std::string> findings;
        for (const std::uint32_t pid : pids_) {
            TModuleDatabase database;
            Environment environment{system_, database, system_.directories};
            findings[pid] = Scan(pid, environment);
        }
        return findings;
    }

    testing::SimulatedSystem system_;
    std::vector<std::uint32_t> pids_;
    TModuleDatabase database_;
    TCleanImageCache images_;
    Environment shared_{system_, database_, system_.directories, &images_};
};

TEST_P(SharedImages, FindingsAreThoseOfEachProcessScannedAlone) {
    const std::vector<std::pair<std::uint32_t, Shape>> table = {
        {100, Shape::SameBases}, {101, Shape::SameBases}, {102, Shape::ShiftedBases},
        {103, Shape::HookedCopy}, {104, Shape::SameBases}};
    for (const auto& [pid, shape] : table) AddProcess(pid, shape);
    const auto alone = ScanEachAlone();
    ASSERT_NE(alone.at(103), alone.at(100)) << "the hooked copy is found";
    const std::size_t mappedAlone = system_.mappedCleanImages.size();

    for (const std::uint32_t pid : pids_) EXPECT_EQ(Scan(pid, shared_), alone.at(pid)) << "process " << pid;
    // Each file is laid out once for the bases of the first process and once
    // for the shifted ones; every other module used a kept image.
    const std::size_t mappedShared = system_.mappedCleanImages.size() - mappedAlone;
    EXPECT_EQ(images_.Count(), mappedShared);
    EXPECT_LT(mappedShared * 2, mappedAlone);
}

TEST_P(SharedImages, AFileWrittenBetweenTwoProcessesIsLaidOutAnew) {
    AddProcess(100, Shape::SameBases);
    AddProcess(101, Shape::SameBases);
    Scan(100, shared_);
    const std::size_t kept = images_.Count();
    // The same path, other bytes: a patched file on disk is what the next process maps.
    const std::string path = "C:\\WINDOWS\\system32\\user32.dll";
    auto bytes = *system_.ReadWholeFile(path);
    bytes[bytes.size() / 2] ^= 0xFF;
    system_.AddFile(path, bytes);

    const auto alone = ScanEachAlone();
    EXPECT_EQ(Scan(101, shared_), alone.at(101));
    EXPECT_EQ(images_.Count(), kept + 1);
}

INSTANTIATE_TEST_SUITE_P(BothBitnesses, SharedImages, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "PE64" : "PE32"; });

}  // namespace
}  // namespace corvalent
