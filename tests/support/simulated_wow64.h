#pragma once
// A WOW64 process of the simulated system, as 64-bit Windows builds one and a
// 64-bit tool sees it: its program's modules are 32-bit copies of Wine's i386
// DLLs, kept in the 32-bit system directory and named by the 32-bit loader
// after the system directory (the program sees it through file-system
// redirection); beneath them lies the 64-bit ntdll.dll. Both environment
// blocks and both loader lists are written into the process's memory, where
// the tool reads them; the process's module snapshot fails, as Wine's does.

#include <cstdint>
#include <string>
#include <vector>

#include "support/simulated_loader.h"

namespace corvalent::testing {

struct WrittenLoaderList {
    std::uint64_t loaderData = 0;
    std::vector<std::uint64_t> entries;  // in list order
    std::uint64_t size = 0;              // of the region holding them
};

// A loader data record at `address` (a new region) and after it the
// load-order list of `modules` with their names, in one word size.
WrittenLoaderList WriteLoaderList(SimProcess& process, std::uint64_t address, const std::vector<ModuleEntry>& modules,
                                  bool is64);

class SimulatedWow64Process {
public:
    // Where the records lie: the native block, the 32-bit block one page after
    // it (where Wine keeps it), and the loader data with its entries.
    static constexpr std::uint64_t kNativeBlock = 0x7FFD0000;
    static constexpr std::uint64_t kProgramBlock = kNativeBlock + 0x1000;
    static constexpr std::uint64_t kRecords = 0x00200000;

    SimulatedWow64Process(SimulatedSystem& system, SimProcess& process);

    SimulatedLoader& Program() { return program_; }    // the 32-bit layer
    SimulatedLoader& SystemLayer() { return system_; }  // the 64-bit layer

    // Binds both layers' imports and writes the environment blocks and the
    // loader lists of every module loaded so far. `wineAnswer`: the WOW64
    // query answers 1, as Wine's does, instead of the 32-bit block's address.
    void Finish(bool wineAnswer = false);

    // The loader data of each layer, once Finish has run.
    std::uint64_t ProgramLoaderData() const { return programData_; }
    std::uint64_t SystemLoaderData() const { return systemData_; }

private:
    SimProcess& process_;
    SimulatedLoader program_;
    SimulatedLoader system_;
    std::uint64_t programData_ = 0;
    std::uint64_t systemData_ = 0;
};

}  // namespace corvalent::testing
