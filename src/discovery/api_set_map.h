#pragma once
// The API-set map of a process: on Windows 7 and later, imports may name a
// contract ("api-ms-win-core-file-l1-2-4.dll", "ext-ms-...") rather than a
// file; the loader binds them to the contract's host DLL as the map in the
// process environment block says, and no module of the contract's name is
// ever loaded. Only the layout of Windows 10 and 11 (schema 6) is read.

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

    // Whether a library name has the form of a contract.
    static bool IsContractName(std::string_view library);

    // The host DLL's file name for a contract imported by `importer` (a file
    // name): the importer's own exception when the map has one, else the
    // default host. Nothing when the contract is unknown or has no host.
    std::optional<std::string> HostOf(std::string_view contract, std::string_view importer) const;

    std::size_t Count() const { return contracts_.size(); }

private:
    struct Host {
        std::string importer;  // upper-case; empty for the default host
        std::string name;
    };
    // Keyed by the contract's upper-case name up to its last hyphen (the
    // version that follows does not take part in the match).
    std::unordered_map<std::string, std::vector<Host>> contracts_;
};

// Reads the map the process environment block of the process points to: of
// its 32-bit block with `wow64Layer` (the program of a WOW64 process seen from
// a 64-bit tool). Nothing, with a log line, when it cannot be read or has
// another schema.
std::optional<ApiSetMap> ReadApiSetMap(TargetAccess& system, const ProcessRef& process, bool wow64Layer = false);

}  // namespace corvalent
