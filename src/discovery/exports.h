#pragma once
// Export lists of module files, read once per distinct file content (the
// file's CRC-32) into a run-long database shared by every module that maps
// the file; and the look-ups that tell where an import should lead.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/api_set_map.h"
#include "discovery/module.h"
#include "pe/export_table.h"
#include "pe/pe_image.h"

namespace corvalent {

struct TExport {
    std::uint64_t Rva = 0;  // 0 for a forwarded export: it has no address of its own
    std::uint32_t Ordinal = 0;
    std::string Name;  // for a forwarded export the forwarder text, e.g. NTDLL.RtlAllocateHeap
    bool Forwarded = false;
};

// Exports with a name, in the order of the export name table.
class TExportList {
public:
    void Add(TExport entry);
    std::size_t Count() const { return exports_.size(); }
    const TExport& Items(std::size_t index) const { return exports_.at(index); }
    auto begin() const { return exports_.begin(); }
    auto end() const { return exports_.end(); }

    // The first export at this RVA; forwarded exports and RVA 0 never match.
    const TExport* FindByRva(std::uint64_t rva) const;

    bool Loaded = false;  // the whole table was walked

private:
    std::vector<TExport> exports_;
    std::unordered_map<std::uint64_t, std::size_t> firstAtRva_;
};

// The export lists of one run, keyed by the CRC-32 of their file. Entries are
// never removed; the lists live as long as the database.
class TModuleDatabase {
public:
    const TExportList* FindByCrc(std::uint32_t crc) const;
    std::size_t Count() const;

    // Gives the module its CRC and export list, reading the file only when no
    // list for its content exists yet. Nothing happens when the module has a
    // list already or no file exists at its path.
    void LoadExports(TModule& module, const TargetAccess& system);

    // The same for a module whose file bytes and CRC the caller has at hand.
    void AttachExports(TModule& module, std::uint32_t crc, std::span<const std::uint8_t> fileBytes);

private:
    struct Entry {
        std::string path;
        std::uint32_t crc;
        std::unique_ptr<TExportList> exports;
    };
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    std::unordered_map<std::uint32_t, std::size_t> byCrc_;
};

// CRC-32 of a file's bytes; 0 when it cannot be read (or is empty).
std::uint32_t FileCrc32(const std::string& path, const TargetAccess& system);

// Fills `list` from an image file's bytes; false when the file has no
// readable export directory. `moduleName` names the module in the log.
bool ReadExports(TExportList& list, std::string_view moduleName, std::span<const std::uint8_t> fileBytes);

// An export asked for by name or by ordinal.
struct ExportKey {
    static ExportKey ByName(std::string_view name) { return {false, 0, name}; }
    static ExportKey ByOrdinal(std::uint32_t ordinal) { return {true, ordinal, {}}; }
    bool byOrdinal;
    std::uint32_t ordinal;
    std::string_view name;
};

// The RVA of an export in an image; 0 when it is missing or forwarded.
std::uint64_t FindExportAddress(const pe::PeImage& image, ExportKey key);
std::uint64_t FindExportAddress(const pe::ExportTable& table, ExportKey key);

// Where an import of `key` from `module` should lead, relative to the
// module's base in the target: the export's RVA, or for a forwarder D.F the
// RVA of F in the target's module D plus D's base minus the module's base.
// 0 when the export is missing or its forward module is not loaded.
std::uint64_t ResolveExportRva(const pe::PeImage& image, ExportKey key, const TModList& modules,
                               const TModule& module);

// The loaded module an import of `library` by `importer` binds to: a module
// of that file name; for an API-set contract the host the system's map
// `apiSets` names (nothing without a map), or a module of the contract's name
// when the map does not know it; always one of the importer's own word size
// (a loader binds within its own layer).
const TModule* FindImportedLibrary(const TModList& modules, const ApiSetMap* apiSets, std::string_view library,
                                   const TModule& importer);

// The same look-ups for the modules of one scan, with each module's export
// table read from its clean image once and its names indexed, and contracts
// bound through the system's API-set map when there is one.
class ExportResolver {
public:
    ExportResolver() = default;
    explicit ExportResolver(std::optional<ApiSetMap> apiSets) : apiSets_(std::move(apiSets)) {}

    std::uint64_t ResolveExportRva(ExportKey key, const TModList& modules, const TModule& exporter);
    const TModule* FindLibrary(const TModList& modules, std::string_view library, const TModule& importer) const {
        return FindImportedLibrary(modules, ApiSets(), library, importer);
    }
    const ApiSetMap* ApiSets() const { return apiSets_ ? &*apiSets_ : nullptr; }

private:
    const pe::ExportTable* TableOf(const TModule& module);
    std::optional<ApiSetMap> apiSets_;
    std::unordered_map<const TModule*, std::optional<pe::ExportTable>> tables_;
};

}  // namespace corvalent
