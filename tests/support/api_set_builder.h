#pragma once
// Builds an API-set map in the layout Windows 10 and 11 give the process
// environment block (schema 6), for simulated processes; places one where a
// process's environment block points; builds the apisetschema.dll holding one.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pe/pe_image.h"
#include "support/host_files.h"
#include "support/pe_builder.h"
#include "support/simulated_system.h"
#include "support/wine_pe_files.h"

namespace corvalent::testing {

struct ApiSetHost {
    std::string importer;  // empty for the default host
    std::string host;
};

struct ApiSetContract {
    std::string name;  // without ".dll", e.g. "api-ms-win-core-sysinfo-l1-2-0"
    std::vector<ApiSetHost> hosts;
};

inline std::vector<std::uint8_t> BuildApiSetMap(const std::vector<ApiSetContract>& contracts,
                                                std::uint32_t version = 6) {
    constexpr std::uint32_t kHeader = 28, kEntry = 24, kValue = 20;
    std::vector<std::uint8_t> map(kHeader + contracts.size() * kEntry);
    const auto put32 = [&map](std::size_t at, std::uint32_t value) { std::memcpy(map.data() + at, &value, 4); };
    const auto addName = [&map](const std::string& text) {
        const auto at = static_cast<std::uint32_t>(map.size());
        for (const char c : text) {
            map.push_back(static_cast<std::uint8_t>(c));
            map.push_back(0);
        }
        return at;
    };
    put32(0, version);
    put32(12, static_cast<std::uint32_t>(contracts.size()));
    put32(16, kHeader);
    for (std::size_t index = 0; index < contracts.size(); ++index) {
        const ApiSetContract& contract = contracts[index];
        const std::size_t entry = kHeader + index * kEntry;
        const auto valuesAt = static_cast<std::uint32_t>(map.size());
        map.resize(map.size() + contract.hosts.size() * kValue);
        for (std::size_t value = 0; value < contract.hosts.size(); ++value) {
            const ApiSetHost& host = contract.hosts[value];
            const std::size_t at = valuesAt + value * kValue;
            const std::uint32_t importerAt = host.importer.empty() ? 0 : addName(host.importer);
            const std::uint32_t hostAt = addName(host.host);
            put32(at + 4, importerAt);
            put32(at + 8, static_cast<std::uint32_t>(host.importer.size() * 2));
            put32(at + 12, hostAt);
            put32(at + 16, static_cast<std::uint32_t>(host.host.size() * 2));
        }
        const std::uint32_t nameAt = addName(contract.name);
        put32(entry + 4, nameAt);
        put32(entry + 8, static_cast<std::uint32_t>(contract.name.size() * 2));
        put32(entry + 12, static_cast<std::uint32_t>(contract.name.rfind('-') * 2));
        put32(entry + 16, valuesAt);
        put32(entry + 20, static_cast<std::uint32_t>(contract.hosts.size()));
    }
    put32(4, static_cast<std::uint32_t>(map.size()));
    return map;
}

// A read-only region at `base` holding the map, and the process's environment block pointing to it.
inline SimRegion& PlaceApiSetMap(SimProcess& process, std::uint64_t base, const std::vector<std::uint8_t>& map) {
    const std::uint64_t size = (map.size() + 0xFFF) & ~std::uint64_t{0xFFF};
    SimRegion& region = process.AddRegion({.base = base, .size = size, .protect = memory::kReadOnly});
    std::copy(map.begin(), map.end(), region.bytes.begin());
    process.apiSetMap = base;
    return region;
}

// An apisetschema.dll: the map in its .apiset section, as the system's file holds it.
inline std::vector<std::uint8_t> BuildApiSetSchemaFile(const std::vector<std::uint8_t>& map) {
    PeBuilder builder(false);
    builder.AddSection(".apiset", map, 0x40000040);  // initialised, readable data
    return builder.Build();
}

// The map Wine's apisetschema.dll holds (its .apiset section); empty when it has none.
inline std::vector<std::uint8_t> WineApiSetMap(bool is64) {
    const std::vector<std::uint8_t> file = ReadHostFile(WinePeFile(is64, "apisetschema.dll"));
    const auto image = pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
    if (!image) return {};
    for (const pe::SectionHeader& section : image->Sections()) {
        const auto raw = pe::ByteView(file).Sub(section.PointerToRawData, section.SizeOfRawData);
        if (pe::SectionName(section) == ".apiset" && raw) return {raw->span().begin(), raw->span().end()};
    }
    return {};
}

// The system's map given to the scanner's own process and to `process`, as
// Windows gives every process the same map.
inline void GiveEveryProcessTheMap(SimulatedSystem& system, SimProcess& process, const std::vector<std::uint8_t>& map) {
    constexpr std::uint64_t kMapBase = 0x00050000;
    PlaceApiSetMap(system.AddProcess(system.selfPid, "corvalent.exe"), kMapBase, map);
    PlaceApiSetMap(process, kMapBase, map);
}

}  // namespace corvalent::testing
