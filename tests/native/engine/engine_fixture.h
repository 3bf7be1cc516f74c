#pragma once
// A simulated process of real Wine DLLs, loaded at other bases than their
// preferred ones with their imports bound, ready to be hooked and scanned.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/options.h"
#include "discovery/module_list.h"
#include "engine/scan_driver.h"
#include "support/log_fixture.h"
#include "support/simulated_loader.h"
#include "support/simulated_wow64.h"
#include "support/wine_pe_files.h"

namespace corvalent::testing {

class EngineTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ResetOptionsToBuiltIn();
    }
    void TearDown() override {
        ResetOptionsToBuiltIn();
        LoggedTest::TearDown();
    }

    // A process with the given Wine DLLs (and what they import) loaded.
    void LoadProcess(bool is64, const std::vector<std::string>& dlls) {
        sim_ = &system_.AddProcess(1234, "demo.exe");
        sim_->threads = {{.id = 21}, {.id = 22}};
        loader_ = std::make_unique<SimulatedLoader>(system_, *sim_, is64);
        for (const std::string& dll : dlls) ASSERT_NE(loader_->LoadWineDll(dll), 0u) << dll;
        loader_->BindAll();
        process_.Pid = 1234;
        process_.Name = "demo.exe";
        process_.Is64Bit = is64;
        system_.tool64 = is64;  // each build scans processes of its own word size
        process_.ThreadIds = {21, 22};
        RefreshModules();
    }

    // A WOW64 process seen from the 64-bit build: the given Wine i386 DLLs
    // (and what they import) for its program, the 64-bit ntdll.dll and
    // wow64*.dll layer beneath them. Call FinishWow64Process once everything is loaded.
    void LoadWow64Process(const std::vector<std::string>& dlls) {
        sim_ = &system_.AddProcess(1234, "demo.exe");
        sim_->threads = {{.id = 21, .wow64Registers = DebugRegisters{}, .wow64Context = ThreadRegisters{}},
                         {.id = 22, .wow64Registers = DebugRegisters{}, .wow64Context = ThreadRegisters{}}};
        wow64_ = std::make_unique<SimulatedWow64Process>(system_, *sim_);
        for (const std::string& dll : dlls) ASSERT_NE(wow64_->Program().LoadWineDll(dll), 0u) << dll;
        for (const char* dll : {"ntdll.dll", "wow64.dll", "wow64cpu.dll"})
            ASSERT_NE(wow64_->SystemLayer().LoadWineDll(dll), 0u) << dll;
        process_.Pid = 1234;
        process_.Name = "demo.exe";
        process_.IsWow64 = true;
        process_.Is64Bit = false;
        process_.ThreadIds = {21, 22};
        system_.tool64 = true;
    }
    void FinishWow64Process(bool wineAnswer = false) {
        wow64_->Finish(wineAnswer);
        RefreshModules();
    }

    void RefreshModules() {
        GetModules(process_, environment_);
        log_.Reset();
    }

    static ScanSwitches Everything() { return {true, true, true, true, true, true}; }

    // A fresh scan of the process with the given switches.
    const THookList& Scan(const ScanSwitches& switches = Everything()) {
        for (const auto& module : process_.Modules) module->ReleaseScanData();
        StartScan(process_);
        ScanProcess(process_, switches, environment_);
        return *process_.Hooks;
    }

    TModule& ModuleNamed(const std::string& name) {
        for (const auto& module : process_.Modules)
            if (UpperAscii(module->Name) == UpperAscii(name)) return *module;
        ADD_FAILURE() << "no module " << name;
        return process_.Modules.Items(0);
    }

    // Every finding, one line each, for failure messages.
    static std::string Describe(const THookList& hooks) {
        std::string text;
        for (const auto& hook : hooks)
            text += std::to_string(hook->Kind) + " " + hook->TypeText + " | " + hook->ObjectText + " | " + hook->InfoText +
                    " | " + hook->OrigText + " -> " + hook->NewText + Format(" @0x%x\n", hook->Address);
        return text;
    }

    std::uint64_t Export(const std::string& module, const std::string& function) const {
        const std::uint64_t address = loader_->ExportAddress(module, function);
        EXPECT_NE(address, 0u) << module << "!" << function;
        return address;
    }

    void Patch(std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(sim_->WriteBytes(address, bytes)) << std::hex << address;
    }

    template <typename T>
    void Poke(std::uint64_t address, T value) {
        ASSERT_TRUE(sim_->Write(address, value)) << std::hex << address;
    }

    // The little-endian bytes of a 32-bit value.
    static std::vector<std::uint8_t> Le32(std::uint32_t value) {
        return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    }

    // The findings of one kind, in list order.
    static std::vector<const THook*> OfKind(const THookList& hooks, THookKind kind) {
        std::vector<const THook*> found;
        for (const auto& hook : hooks)
            if (hook->Kind == kind) found.push_back(hook.get());
        return found;
    }

    SimulatedSystem system_;
    TModuleDatabase database_;
    Environment environment_{system_, database_, system_.directories};
    SimProcess* sim_ = nullptr;
    std::unique_ptr<SimulatedLoader> loader_;
    std::unique_ptr<SimulatedWow64Process> wow64_;
    TProcess process_;
};

}  // namespace corvalent::testing
