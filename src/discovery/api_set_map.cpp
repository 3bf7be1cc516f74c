#include "discovery/api_set_map.h"

#include <algorithm>

#include "core/log.h"
#include "discovery/loader_list.h"
#include "discovery/module.h"
#include "pe/byte_view.h"

namespace corvalent {
namespace {

struct Namespace {
    std::uint32_t Version;
    std::uint32_t Size;
    std::uint32_t Flags;
    std::uint32_t Count;
    std::uint32_t EntryOffset;
    std::uint32_t HashOffset;
    std::uint32_t HashFactor;
};

struct NamespaceEntry {
    std::uint32_t Flags;
    std::uint32_t NameOffset;
    std::uint32_t NameLength;  // bytes
    std::uint32_t HashedLength;  // bytes of the name up to its last hyphen
    std::uint32_t ValueOffset;
    std::uint32_t ValueCount;
};

struct ValueEntry {
    std::uint32_t Flags;
    std::uint32_t NameOffset;  // the importer this host is for; none for the default
    std::uint32_t NameLength;
    std::uint32_t ValueOffset;  // the host's file name
    std::uint32_t ValueLength;
};

// Far more than the two thousand contracts of Windows 11; a hostile count stops here.
constexpr std::uint32_t kMaxContracts = 0x10000;
constexpr std::uint32_t kMaxValuesPerContract = 64;
constexpr std::uint32_t kMaxMapSize = 16 * 1024 * 1024;
constexpr std::uint32_t kMaxNameBytes = 512;

// A UTF-16 name as upper-case ASCII; nothing when it lies outside or holds
// other characters (no contract or DLL the loader binds has them).
std::optional<std::string> NameAt(pe::ByteView map, std::uint32_t offset, std::uint32_t length) {
    if (length % 2 != 0 || length > kMaxNameBytes || !map.Contains(offset, length)) return std::nullopt;
    std::string name;
    for (std::uint32_t at = 0; at < length; at += 2) {
        const std::uint16_t unit = map.ReadOr<std::uint16_t>(std::uint64_t{offset} + at, 0);
        if (unit == 0 || unit > 0x7F) return std::nullopt;
        name.push_back(static_cast<char>(unit));
    }
    return UpperAscii(name);
}

// "api-ms-win-core-file-l1-2-4.dll" -> "API-MS-WIN-CORE-FILE-L1-2"
std::string ContractKey(std::string_view contract) {
    std::string key = UpperAscii(contract);
    if (key.size() > 4 && key.ends_with(".DLL")) key.resize(key.size() - 4);
    const std::size_t hyphen = key.rfind('-');
    if (hyphen != std::string::npos) key.resize(hyphen);
    return key;
}

}  // namespace

bool ApiSetMap::IsContractName(std::string_view library) {
    const std::string upper = UpperAscii(library.substr(0, 4));
    return upper == "API-" || upper == "EXT-";
}

std::optional<ApiSetMap> ApiSetMap::Parse(std::span<const std::uint8_t> bytes) {
    const pe::ByteView map(bytes);
    const auto header = map.Read<Namespace>(0);
    if (!header || header->Version != kSchemaVersion) return std::nullopt;
    ApiSetMap result;
    const std::uint32_t count = std::min(header->Count, kMaxContracts);
    for (std::uint32_t index = 0; index < count; ++index) {
        const auto entry = map.Read<NamespaceEntry>(std::uint64_t{header->EntryOffset} + index * sizeof(NamespaceEntry));
        if (!entry) break;
        const auto name = NameAt(map, entry->NameOffset, std::min(entry->HashedLength, entry->NameLength));
        if (!name || name->empty()) continue;
        std::vector<Host> hosts;
        for (std::uint32_t value = 0; value < std::min(entry->ValueCount, kMaxValuesPerContract); ++value) {
            const auto host = map.Read<ValueEntry>(std::uint64_t{entry->ValueOffset} + value * sizeof(ValueEntry));
            if (!host) break;
            const auto hostName = NameAt(map, host->ValueOffset, host->ValueLength);
            if (!hostName || hostName->empty()) continue;
            std::string importer;
            if (host->NameLength != 0) {
                const auto importerName = NameAt(map, host->NameOffset, host->NameLength);
                if (!importerName) continue;
                importer = *importerName;
            }
            hosts.push_back({std::move(importer), *hostName});
        }
        result.contracts_.insert_or_assign(*name, std::move(hosts));
    }
    return result;
}

std::optional<std::string> ApiSetMap::HostOf(std::string_view contract, std::string_view importer) const {
    const auto found = contracts_.find(ContractKey(contract));
    if (found == contracts_.end() || found->second.empty()) return std::nullopt;
    const std::vector<Host>& hosts = found->second;
    const std::string wanted = UpperAscii(importer);
    const Host* chosen = nullptr;
    for (const Host& host : hosts) {
        if (!wanted.empty() && host.importer == wanted) return host.name;
        if (chosen == nullptr && host.importer.empty()) chosen = &host;
    }
    return (chosen != nullptr ? chosen : &hosts.front())->name;
}

std::optional<ApiSetMap> ReadApiSetMap(TargetAccess& system, const ProcessRef& process, bool wow64Layer) {
    const auto handle = system.OpenProcess(process.Pid, access::kProcessQueryInformation | access::kProcessVmRead);
    if (!handle) return std::nullopt;
    const auto address = ProgramApiSetMap(*handle, wow64Layer);
    if (!address || *address == 0) return std::nullopt;  // before Windows 7, or not given
    Namespace header{};
    if (!handle->Read(*address, {reinterpret_cast<std::uint8_t*>(&header), sizeof header})) {
        LogErrorFmt("The API set map of [%d] %s cannot be read: contract imports are not compared", process.Pid,
                    process.Name);
        return std::nullopt;
    }
    if (header.Version != ApiSetMap::kSchemaVersion || header.Size < sizeof header || header.Size > kMaxMapSize) {
        LogErrorFmt("The API set map of [%d] %s has schema %d (size 0x%x), not %d: contract imports are not compared",
                    process.Pid, process.Name, header.Version, header.Size, ApiSetMap::kSchemaVersion);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(header.Size);
    if (!handle->Read(*address, bytes)) {
        LogErrorFmt("The API set map of [%d] %s cannot be read: contract imports are not compared", process.Pid,
                    process.Name);
        return std::nullopt;
    }
    return ApiSetMap::Parse(bytes);
}

}  // namespace corvalent
