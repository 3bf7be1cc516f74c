#include "discovery/api_set_map.h"

#include <algorithm>

#include "discovery/loader_list.h"
#include "discovery/module.h"
#include "pe/byte_view.h"
#include "pe/pe_image.h"
#include "target/pointer_reader.h"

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

bool ApiSetMap::Knows(std::string_view contract) const { return contracts_.contains(ContractKey(contract)); }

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

std::optional<std::string> ApiSetMap::FirstDifference(const ApiSetMap& system) const {
    const auto hostsText = [](const std::vector<Host>* hosts) {
        if (hosts == nullptr) return std::string("nothing");
        std::string text;
        for (const Host& host : *hosts) {
            if (!text.empty()) text += " ";
            text += host.importer.empty() ? host.name : host.importer + "->" + host.name;
        }
        return text.empty() ? std::string("no host") : text;
    };
    std::vector<std::string> names;
    for (const auto& [name, hosts] : contracts_) names.push_back(name);
    for (const auto& [name, hosts] : system.contracts_) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const auto mine = contracts_.find(name);
        const auto theirs = system.contracts_.find(name);
        const std::vector<Host>* own = mine == contracts_.end() ? nullptr : &mine->second;
        const std::vector<Host>* systems = theirs == system.contracts_.end() ? nullptr : &theirs->second;
        if (own == nullptr || systems == nullptr || *own != *systems)
            return name + ": " + hostsText(own) + ", the system's map: " + hostsText(systems);
    }
    return std::nullopt;
}

std::optional<ApiSetMap> ApiSetMap::FromSchemaFile(std::span<const std::uint8_t> file) {
    const pe::ByteView bytes(file);
    const auto image = pe::PeImage::Parse(bytes, pe::Layout::File);
    if (!image) return std::nullopt;
    for (const pe::SectionHeader& section : image->Sections()) {
        if (pe::SectionName(section) != ".apiset") continue;
        if (section.PointerToRawData >= file.size()) return std::nullopt;
        const std::uint64_t size = std::min<std::uint64_t>({section.SizeOfRawData, kMaxMapSize, file.size() - section.PointerToRawData});
        const auto raw = bytes.Sub(section.PointerToRawData, size);
        return raw ? Parse(raw->span()) : std::nullopt;
    }
    return std::nullopt;
}

ProcessApiSetMap ReadApiSetMap(TargetAccess& system, const ProcessRef& process, bool wow64Layer) {
    ProcessApiSetMap result;
    const auto handle = system.OpenProcess(process.Pid, access::kProcessQueryInformation | access::kProcessVmRead);
    const auto address = handle ? ProgramApiSetMap(*handle, wow64Layer) : std::nullopt;
    if (!address) return result;
    result.located = true;
    result.address = *address;
    if (*address == 0) return result;  // before Windows 7, or not given
    TargetPointerReader reader(system, process);
    Namespace header{};
    if (!reader.ReadBytes(*address, {reinterpret_cast<std::uint8_t*>(&header), sizeof header})) return result;
    result.schema = header.Version;
    if (header.Version != ApiSetMap::kSchemaVersion || header.Size < sizeof header || header.Size > kMaxMapSize) {
        result.read = true;
        return result;
    }
    std::vector<std::uint8_t> bytes(header.Size);
    if (!reader.ReadBytes(*address, bytes)) return result;
    result.read = true;
    result.map = ApiSetMap::Parse(bytes);
    return result;
}

std::optional<ApiSetMap> ReadSystemApiSetMap(TargetAccess& system, const SystemDirectories& directories) {
    const ProcessRef self{system.CurrentProcessId(), "the scanner", system.ToolIs64Bit()};
    if (auto own = ReadApiSetMap(system, self).map) return own;
    const auto file = system.ReadWholeFile(directories.system + "\\apisetschema.dll");
    return file ? ApiSetMap::FromSchemaFile(*file) : std::nullopt;
}

}  // namespace corvalent
