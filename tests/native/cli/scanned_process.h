#pragma once
// A scanned process made by hand: two modules with exports, a private
// executable region, the scan's copy of the hooked module, one finding of
// each kind that carries values (patch with relays, relocation, IAT, EAT,
// data pointer, hardware breakpoint, thread; two of them labelled with a
// technique) and one gap, at bases that depend on `shift` so that the same
// hooks can be seen at other addresses.

#include <cstring>
#include <memory>

#include "discovery/exports.h"
#include "discovery/process.h"

namespace corvalent::testing {

class ScannedProcess {
public:
    ScannedProcess(bool is64, std::uint64_t shift = 0) {
        process.Pid = 1234;
        process.Name = "victim.exe";
        process.Is64Bit = is64;
        process.BitnessKnown = true;
        const std::uint64_t high = is64 ? 0x7FF800000000ull : 0;
        kernel32Base = high + 0x70000000 + shift;
        fixtureBase = high + 0x10000000 + shift;
        regionBase = 0x00500000 + shift;

        kernelExports.Add({0x1000, 1, "CreateFileA", false});
        kernelExports.Add({0x2000, 2, "Sleep", false});
        fixtureExports.Add({0x1100, 1, "HookSite1", false});
        fixtureExports.Add({0x3000, 2, "g_table", false});
        Module("kernel32.dll", "C:\\windows\\system32\\kernel32.dll", kernel32Base, 0x10000, mkModule, &kernelExports);
        TModule& fixture = Module("fixture.dll", "C:\\apps\\fixture.dll", fixtureBase, 0x5000, mkModule, &fixtureExports);
        Module("$exR500000", "", regionBase, 0x1000, mkExecRegion, nullptr);

        // The scan's copy of the fixture: the bytes the hooks left there.
        fixture.MemCopy = MakeMemoryCopy(0x5000);
        std::memset(fixture.MemCopy->Bytes().data(), 0, 0x5000);
        Put(fixture, 0x1100, {0xE9, 0x11, 0x22, 0x33, 0x44});

        StartScan(process);
        const std::uint64_t payload = regionBase + 0x80;
        Add(hkPatch, fixture, 0x1100, [&](THook& h) {
            h.Size = 5;
            h.Destination = payload;
            h.Relays = {regionBase + 0x10};
            h.TypeText = "Inline - Detour [5 Bytes]";
            h.OrigText = "push rbx";
            h.NewText = "jmp 0x00500010";
            h.InfoText = "relay 0x500010 -> 0x500080";
            h.RestoreAddress = fixtureBase + 0x1100;
            h.RestoreBytes = {0x53, 0x48, 0x83, 0xEC, 0x20};
            h.RestoreSize = 5;
            h.Technique = TTechnique{"credential and input API hook", "T1056.004", "HookSite1 is detoured: ..."};
        });
        Add(hkRelocation, fixture, 0x1200, [&](THook& h) {
            h.Size = 4;
            h.OldValue = static_cast<std::uint32_t>(fixtureBase + 0x3000);
            h.NewValue = static_cast<std::uint32_t>(fixtureBase + 0x3010);
            h.TypeText = "Relocation - Local";
            h.RestoreAddress = fixtureBase + 0x1200;
            h.RestoreBytes = {0x00, 0x30, 0x00, 0x10};
            h.RestoreSize = 4;
        });
        Put(fixture, 0x2008, Le(payload, is64 ? 8 : 4));
        Add(hkIAT, fixture, 0x2008, [&](THook& h) {
            h.Size = 4;
            h.Destination = payload;
            h.Address = kernel32Base + 0x2000;  // an import record's Address is the export it should lead to
            h.RestoreAddress = fixtureBase + 0x2008;
            h.RestoreData = kernel32Base + 0x2000;  // Sleep
            h.TypeText = "IAT - Intermodular";
            h.ObjectText = "fixture.dll->Sleep";
            h.InfoText = "0x... -> 0x500080 [$exR500000]";
        });
        Add(hkPointer, fixture, 0x3008, [&](THook& h) {
            h.Destination = kernel32Base + 0x1000;
            h.TypeText = "[.data] PTR - Intermodular";
            h.ObjectText = "fixture.dll->g_table+8";
            h.InfoText = "0x... -> 0x...";
            h.Level = 2;
        });
        Add(hkHardwareBreakpoint, fixture, 0, [&](THook& h) {
            h.Address = 0;
            h.Size = 77;  // the thread
            h.Destination = fixtureBase + 0x1100;
            h.RestoreAddress = 3;                              // Dr1
            h.RestoreSize = (1u << 2) | (1u << 20) | (3u << 22);  // enabled, on write, 4 bytes
            h.TypeText = "HW Breakpoint - Data OnWrite";
            h.InfoText = "Dr1 = ...";
            h.Technique = TTechnique{"exception-handler hook", "", "An exception handler can take over ..."};
        });
        TModule& region = process.Modules.Items(2);
        Add(hkThread, region, 0x106, [&](THook& h) {
            h.Size = 88;  // the thread
            h.ThreadStart = regionBase;
            h.Frames = {kernel32Base + 0x2010, regionBase + 0x106, kernel32Base + 0x1234};
            h.TypeText = "Thread - Return into unbacked code";
            h.ObjectText = "[1234]victim.exe->THREAD[88]->$exR500000";
            h.InfoText = "thread 88: frame 1 returns to 0x... in private memory (PAGE_EXECUTE_READ)";
        });
        // A guarded page of the fixture the scan could not read.
        process.Coverage.Add({&fixture, 0x4000, 0x1000, grGuarded, 0x104});
    }

    static std::vector<std::uint8_t> Le(std::uint64_t value, std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        std::memcpy(bytes.data(), &value, size);
        return bytes;
    }

    TProcess process;
    TExportList kernelExports;
    TExportList fixtureExports;
    std::uint64_t kernel32Base = 0;
    std::uint64_t fixtureBase = 0;
    std::uint64_t regionBase = 0;

private:
    TModule& Module(const char* name, const char* path, std::uint64_t base, std::uint64_t size, TModuleKind kind,
                    const TExportList* exports) {
        auto module = std::make_unique<TModule>();
        module->Owner = &process;
        module->Name = name;
        module->Path = path;
        module->Base = base;
        module->Size = size;
        module->Kind = kind;
        module->Is64Bit = process.Is64Bit;
        module->Exports = exports;
        return process.Modules.Add(std::move(module));
    }

    static void Put(TModule& module, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
        std::memcpy(module.MemCopy->Bytes().data() + offset, bytes.data(), bytes.size());
    }

    template <typename Fill>
    void Add(THookKind kind, TModule& module, std::uint64_t rva, Fill fill) {
        auto hook = std::make_unique<THook>();
        hook->Process = &process;
        hook->Module = &module;
        hook->Kind = kind;
        hook->Rva = rva;
        hook->Address = module.Base + rva;
        fill(*hook);
        process.Hooks->Add(std::move(hook));
    }
};

}  // namespace corvalent::testing
