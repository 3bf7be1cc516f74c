#pragma once
// Loads real PE files into a simulated process the way the Windows loader
// does: each image laid out and relocated at a base of the test's choosing
// (never its preferred one), its imports bound to the exports of the modules
// loaded (forwarders followed), and a loader entry for the module snapshot.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/simulated_system.h"

namespace corvalent::testing {

class SimulatedLoader {
public:
    // `folder` is where the system keeps the DLLs LoadWineDll loads.
    SimulatedLoader(SimulatedSystem& system, SimProcess& process, bool is64,
                    std::string folder = "C:\\WINDOWS\\system32");

    // Loads a DLL from Wine's folder (<folder>\<name> in the simulated
    // system); the DLLs it imports are loaded first when Wine has them. Returns its base.
    std::uint64_t LoadWineDll(const std::string& name);

    // Loads a file of the simulated system at the next free base; returns it.
    std::uint64_t LoadFile(const std::string& dosPath, const std::vector<std::uint8_t>& bytes, bool hidden = false);

    // Binds the imports of every loaded module (call once all are loaded).
    void BindAll();

    std::uint64_t BaseOf(const std::string& name) const;
    // The address an export of a loaded module resolves to (forwarders followed); 0 when missing.
    std::uint64_t ExportAddress(const std::string& module, const std::string& function) const;

private:
    struct Loaded {
        std::string name;  // upper-case file name
        std::uint64_t base = 0;
        std::vector<std::uint8_t> file;
    };
    const Loaded* Find(std::string_view libraryName) const;
    std::uint64_t Resolve(const Loaded& module, bool byOrdinal, std::uint32_t ordinal, std::string_view name,
                          int depth) const;
    void Bind(const Loaded& module);

    SimulatedSystem& system_;
    SimProcess& process_;
    bool is64_;
    std::string folder_;
    std::uint64_t nextBase_;
    std::vector<Loaded> loaded_;
    std::set<std::string> loading_;
};

}  // namespace corvalent::testing
