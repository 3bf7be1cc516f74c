#include "discovery/exports.h"

#include <charconv>

#include "core/crc32.h"
#include "core/log.h"
#include "pe/export_table.h"

namespace corvalent {

void TExportList::Add(TExport entry) {
    if (!entry.Forwarded && entry.Rva != 0) firstAtRva_.try_emplace(entry.Rva, exports_.size());
    exports_.push_back(std::move(entry));
}

const TExport* TExportList::FindByRva(std::uint64_t rva) const {
    const auto found = firstAtRva_.find(rva);
    return found == firstAtRva_.end() ? nullptr : &exports_[found->second];
}

const TExportList* TModuleDatabase::FindByCrc(std::uint32_t crc) const {
    std::lock_guard guard(lock_);
    const auto found = byCrc_.find(crc);
    return found == byCrc_.end() ? nullptr : entries_[found->second].exports.get();
}

std::size_t TModuleDatabase::Count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

void TModuleDatabase::LoadExports(TModule& module, const TargetAccess& system) {
    if (module.Exports != nullptr || !system.FileExists(module.Path)) return;
    const auto bytes = system.ReadWholeFile(module.Path);
    module.Crc = bytes ? ComputeCrc32(*bytes) : 0;
    if (module.Crc == 0) return;
    AttachExports(module, module.Crc, *bytes);
}

void TModuleDatabase::AttachExports(TModule& module, std::uint32_t crc, std::span<const std::uint8_t> fileBytes) {
    if (crc == 0) return;
    std::lock_guard guard(lock_);
    const auto found = byCrc_.find(crc);
    if (found != byCrc_.end()) {
        module.Exports = entries_[found->second].exports.get();
        return;
    }
    auto exports = std::make_unique<TExportList>();
    ReadExports(*exports, module.Name, fileBytes);
    module.Exports = exports.get();
    LogInfoFmt("Adding Module-Symbols (%s)[CRC:%.8x] to global database", module.Name, crc);
    byCrc_.emplace(crc, entries_.size());
    entries_.push_back({module.Path, crc, std::move(exports)});
}

std::uint32_t FileCrc32(const std::string& path, const TargetAccess& system) {
    const auto bytes = system.ReadWholeFile(path);
    return bytes ? ComputeCrc32(*bytes) : 0;
}

namespace {

// What one export list may keep: its names' bytes plus kEntryCost for each
// entry, at most kBudgetPerFileByte times its file's size plus a floor. A
// name in a real file costs its bytes and at least ten more of tables, so
// real lists stay far below; name pointers aimed many times at one long text,
// or sections aliasing one name table, meet the bound instead of filling
// the database with gigabytes.
constexpr std::uint64_t kEntryCost = 64;  // the record and its index slot beside the name
constexpr std::uint64_t kBudgetPerFileByte = 8;
constexpr std::uint64_t kBudgetFloor = 0x100000;

}  // namespace

bool ReadExports(TExportList& list, std::string_view moduleName, std::span<const std::uint8_t> fileBytes) {
    if (list.Loaded) return true;
    const auto image = pe::PeImage::Parse(pe::ByteView(fileBytes), pe::Layout::File);
    if (!image) return false;
    const auto table = pe::ExportTable::Read(*image);
    if (!table) return false;

    const std::uint64_t budget = kBudgetFloor + kBudgetPerFileByte * fileBytes.size();
    std::uint64_t spent = 0;
    for (std::uint32_t i = 0; i < table->NumberOfNames(); ++i) {
        const auto name = table->NameAt(i);
        const auto functionIndex = table->FunctionIndexAt(i);
        const auto rva = functionIndex ? table->FunctionRvaAt(*functionIndex) : std::nullopt;
        if (!name || !rva) return true;  // the rest of the table is not there: keep what was read
        const std::string_view text = table->IsForwarder(*rva) ? table->ForwarderText(*rva).value_or("") : *name;
        spent += kEntryCost + text.size();
        if (spent > budget) {
            LogErrorFmt("Export list of \"%s\" cut at %d of %d names: they outgrow a file of %d bytes", moduleName,
                        list.Count(), table->NumberOfNames(), fileBytes.size());
            return true;  // as a table cut short: what was read stays, the list is not whole
        }
        TExport entry;
        entry.Ordinal = table->OrdinalBase() + *functionIndex;
        entry.Name = text;
        entry.Forwarded = table->IsForwarder(*rva);
        if (!entry.Forwarded) entry.Rva = *rva;
        list.Add(std::move(entry));
    }
    LogInfoFmt("%d Symbols found for \"%s\"", list.Count(), moduleName);
    list.Loaded = true;
    return true;
}

namespace {

// The function RVA an export key names in an image, forwarders included.
struct ExportLookup {
    std::uint32_t rva = 0;
    bool forwarded = false;
    std::string_view forwarder;
};

std::optional<ExportLookup> LookUp(const pe::ExportTable& table, ExportKey key) {
    std::optional<std::uint32_t> index;
    if (key.byOrdinal) {
        if (key.ordinal == 0) return std::nullopt;
        index = table.FunctionIndexOfOrdinal(key.ordinal);
    } else {
        if (key.name.empty()) return std::nullopt;
        index = table.FunctionIndexOfName(key.name);
    }
    if (!index) return std::nullopt;
    const auto rva = table.FunctionRvaAt(*index);
    if (!rva) return std::nullopt;
    if (!table.IsForwarder(*rva)) return ExportLookup{*rva, false, {}};
    return ExportLookup{*rva, true, table.ForwarderText(*rva).value_or(std::string_view())};
}

// "#123" in a forwarder names an ordinal.
ExportKey ForwardedKey(std::string_view function) {
    std::uint32_t ordinal = 0;
    if (function.size() > 1 && function.front() == '#') {
        const auto [end, error] = std::from_chars(function.data() + 1, function.data() + function.size(), ordinal);
        if (error == std::errc() && end == function.data() + function.size()) return ExportKey::ByOrdinal(ordinal);
    }
    return ExportKey::ByName(function);
}

// The RVA an export resolves to inside the forward module, from its clean
// image during a scan, else from its export list.
template <typename FindInCleanImage>
std::uint64_t ForwardedRva(const TModule& forwardModule, ExportKey key, FindInCleanImage findInCleanImage) {
    if (forwardModule.CleanImage) return findInCleanImage(forwardModule, key);
    std::uint64_t rva = 0;
    if (forwardModule.Exports != nullptr) {
        for (const TExport& entry : *forwardModule.Exports) {
            const bool matches = key.byOrdinal ? entry.Ordinal == key.ordinal : entry.Name == key.name;
            if (matches && !entry.Forwarded) rva = entry.Rva;
        }
    }
    return rva;
}

template <typename FindInCleanImage>
std::uint64_t Resolve(const pe::ExportTable& table, ExportKey key, const TModList& modules, const ApiSetMap* apiSets,
                      const TModule& module, FindInCleanImage findInCleanImage) {
    const auto found = LookUp(table, key);
    if (!found) return 0;
    if (!found->forwarded) return found->rva;
    const auto target = pe::SplitForwarder(found->forwarder);
    if (!target) return 0;
    const TModule* forwardModule = FindImportedLibrary(modules, apiSets, target->library, module);
    if (forwardModule == nullptr) return 0;
    const std::uint64_t forwardRva = ForwardedRva(*forwardModule, ForwardedKey(target->function), findInCleanImage);
    if (forwardRva == 0) return 0;
    return forwardRva + forwardModule->Base - module.Base;
}

std::uint64_t FindInOwnCleanImage(const TModule& module, ExportKey key) {
    const auto image = pe::PeImage::Parse(pe::ByteView(module.CleanImage->Bytes()), pe::Layout::Image);
    return image ? FindExportAddress(*image, key) : 0;
}

}  // namespace

std::uint64_t FindExportAddress(const pe::ExportTable& table, ExportKey key) {
    const auto found = LookUp(table, key);
    return found && !found->forwarded ? found->rva : 0;
}

std::uint64_t FindExportAddress(const pe::PeImage& image, ExportKey key) {
    const auto table = pe::ExportTable::Read(image);
    return table ? FindExportAddress(*table, key) : 0;
}

std::uint64_t ResolveExportRva(const pe::PeImage& image, ExportKey key, const TModList& modules,
                               const TModule& module) {
    const auto table = pe::ExportTable::Read(image);
    return table ? Resolve(*table, key, modules, nullptr, module, FindInOwnCleanImage) : 0;
}

const TModule* FindImportedLibrary(const TModList& modules, const ApiSetMap* apiSets, std::string_view library,
                                   const TModule& importer) {
    if (!ApiSetMap::IsContractName(library)) return modules.FindByFileName(library, importer.Is64Bit);
    // A contract binds to the host the system's map names, whatever else is
    // loaded under the contract's name (a proxy); a contract the map does
    // not know is a DLL of its own, as the loader binds it.
    if (apiSets == nullptr) return nullptr;
    if (!apiSets->Knows(library)) return modules.FindByFileName(library, importer.Is64Bit);
    const auto host = apiSets->HostOf(library, importer.FileName());
    return host ? modules.FindByFileName(*host, importer.Is64Bit) : nullptr;
}

const pe::ExportTable* ExportResolver::TableOf(const TModule& module) {
    auto [entry, inserted] = tables_.try_emplace(&module);
    if (inserted && module.CleanImage) {
        const auto image = pe::PeImage::Parse(pe::ByteView(module.CleanImage->Bytes()), pe::Layout::Image);
        if (image) entry->second = pe::ExportTable::Read(*image);
        if (entry->second) entry->second->IndexNames();
    }
    return entry->second ? &*entry->second : nullptr;
}

std::uint64_t ExportResolver::ResolveExportRva(ExportKey key, const TModList& modules, const TModule& exporter) {
    const pe::ExportTable* table = TableOf(exporter);
    if (table == nullptr) return 0;
    return Resolve(*table, key, modules, apiSets_ ? &*apiSets_ : nullptr, exporter, [this](const TModule& forwardModule, ExportKey forwardKey) {
        const pe::ExportTable* forwardTable = TableOf(forwardModule);
        return forwardTable != nullptr ? FindExportAddress(*forwardTable, forwardKey) : std::uint64_t{0};
    });
}

}  // namespace corvalent
