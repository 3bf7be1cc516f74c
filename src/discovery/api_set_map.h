#pragma once
// The API-set map of a process: on Windows 7 and later, imports may name a
// contract ("api-ms-win-core-file-l1-2-4.dll", "ext-ms-...") rather than a
// file; the loader binds them to the contract's host DLL as the map in the
// process environment block says, and no module of the contract's name is
// ever loaded. Only the layout of Windows 10 and 11 (schema 6) is read.
// A process's map lies in its own memory, where a hook can replace it: the
// scan binds contracts by the system's map and compares the process's with it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "target/memory_access.h"

namespace corvalent {

class ApiSetMap {
public:
    static constexpr std::uint32_t kSchemaVersion = 6;

    // Parses a copy of the map; nothing when it is not a schema 6 map or its
    // header lies outside the bytes. Entries that do not fit are left out.
    static std::optional<ApiSetMap> Parse(std::span<const std::uint8_t> bytes);
    // The map an apisetschema.dll file holds in its .apiset section; nothing
    // when the file has none or it does not parse.
    static std::optional<ApiSetMap> FromSchemaFile(std::span<const std::uint8_t> file);

    // Whether a library name has the form of a contract.
    static bool IsContractName(std::string_view library);

    // Whether the map lists the contract (with or without a host).
    bool Knows(std::string_view contract) const;
    // The host DLL's file name for a contract imported by `importer` (a file
    // name): the importer's own exception when the map has one, else the
    // default host. Nothing when the contract is unknown or has no host.
    std::optional<std::string> HostOf(std::string_view contract, std::string_view importer) const;

    std::size_t Count() const { return contracts_.size(); }

    // The first contract, in name order, that this map binds otherwise than
    // `system` does, as a line ("API-MS-WIN-CORE-SYSINFO-L1-2: EVIL.DLL, the
    // system's map: KERNEL32.DLL"); nothing when both bind every contract alike.
    std::optional<std::string> FirstDifference(const ApiSetMap& system) const;

private:
    struct Host {
        std::string importer;  // upper-case; empty for the default host
        std::string name;
        bool operator==(const Host&) const = default;
    };
    // Keyed by the contract's upper-case name up to its last hyphen (the
    // version that follows does not take part in the match).
    std::unordered_map<std::string, std::vector<Host>> contracts_;
};

// A process's map as its environment block gives it.
struct ProcessApiSetMap {
    bool located = false;           // the environment block's pointer was read
    std::uint64_t address = 0;      // 0: the block gives no map
    bool read = false;              // the map's header (and, for schema 6, the whole map) was read
    std::uint32_t schema = 0;       // the header's version, when read
    std::optional<ApiSetMap> map;   // a schema 6 map that parses
};

// Reads the map the process environment block of the process points to
// (of its 32-bit block with `wow64Layer`: the program of a WOW64 process seen
// from a 64-bit tool), through the guard-safe reader (a map on a guarded page
// is not read).
ProcessApiSetMap ReadApiSetMap(TargetAccess& system, const ProcessRef& process, bool wow64Layer = false);

// The system's map, which no other process can rewrite: the one the tool's
// own process was given, else the one the system directory's
// apisetschema.dll holds. Nothing where neither is a schema 6 map (before
// Windows 10, or a system without API sets).
std::optional<ApiSetMap> ReadSystemApiSetMap(TargetAccess& system, const SystemDirectories& directories);

}  // namespace corvalent
