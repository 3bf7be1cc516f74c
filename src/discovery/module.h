#pragma once
// Everything inside a target process that the tool names or scans: loaded
// modules, mappings, images without a loader entry, executable regions.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/clean_image.h"
#include "pe/relocations.h"
#include "target/memory_access.h"
#include "target/region_reader.h"
#include "target/target_access.h"

namespace corvalent {

class TProcess;
class TExportList;
class TRefList;
class TVTableList;

enum TModuleKind : std::uint8_t {
    mkModule = 0,        // a module of the loader's module snapshot
    mkMappedFile = 1,    // a mapped view of a data file
    mkHiddenImage = 2,   // an image mapping without a loader entry
    mkExecRegion = 3,    // a private executable region
    mkSelfCode = 4,      // an executable region whose references stay inside it
    mkInjectedCode = 5,  // an executable region with references into other modules
    mkPagefile = 6,      // a mapping backed by the page file
};

class TModule {
public:
    TModule();
    ~TModule();
    TModule(const TModule&) = delete;
    TModule& operator=(const TModule&) = delete;

    TProcess* Owner = nullptr;  // not owned; absent for module database entries
    std::string Name;
    std::string Path;
    std::uint64_t Base = 0;
    std::uint64_t Size = 0;
    std::string Info;
    TModuleKind Kind = mkModule;
    bool IsMainImage = false;
    // The entry's code is 64-bit: a module of a 64-bit loader list, a 64-bit
    // image without one, or a region of a process whose program is 64-bit.
    bool Is64Bit = false;
    std::unique_ptr<TRefList> References;
    const TExportList* Exports = nullptr;  // not owned: the module database owns export lists
    const pe::TRelocList* Relocations = nullptr;  // the clean image's, while the module is compared
    std::uint32_t Crc = 0;
    bool HugePatch = false;
    std::uint32_t ChangedRuns = 0;   // runs of differing code bytes the last scan met
    std::uint64_t ChangedBytes = 0;  // their bytes
    std::unique_ptr<MemoryCopy> MemCopy;
    std::vector<UnreadRange> Unread;  // parts of MemCopy the scan could not read (the clean bytes fill them once compared) or did not need (zero)
    // Parts of MemCopy not read because the process never wrote those pages
    // (still shared with the file's section): the clean image fills them.
    std::vector<OffsetRange> SharedWithFile;
    std::shared_ptr<TCleanImage> CleanImage;  // may be shared with modules of other processes
    std::unique_ptr<TVTableList> VTables;

    std::uint32_t PointerSize() const { return Is64Bit ? 8 : 4; }

    // Contains `address` when Base <= address <= Base + Size: the address one
    // past the last byte still counts.
    bool Contains(std::uint64_t address) const { return address >= Base && address - Base <= Size; }

    // The part of Path after its last backslash or colon, cut at a NUL.
    std::string_view FileName() const;

    // Releases what a scan attached: references, relocations, vtables, the
    // memory copy and the clean image. The export list stays.
    void ReleaseScanData();
};

// The entries of one process, in the order they were found.
class TModList {
public:
    TModList() = default;
    TModList(const TModList&) = delete;
    TModList& operator=(const TModList&) = delete;

    TModule& Add(std::unique_ptr<TModule> module);
    std::size_t Count() const { return modules_.size(); }
    TModule& Items(std::size_t index) const { return *modules_.at(index); }
    void Clear();

    // An entry's Base and Size change only through here once it is listed,
    // so that the address look-up stays true.
    void Grow(TModule& module, std::uint64_t bytes);

    auto begin() const { return modules_.begin(); }
    auto end() const { return modules_.end(); }

    bool HasBase(std::uint64_t base) const { return FindByBase(base) != nullptr; }
    TModule* FindByBase(std::uint64_t base) const;
    // The first entry, in list order, that contains the address (end included).
    TModule* FindByAddress(std::uint64_t address) const;
    // The first entry whose file name contains `text`, ignoring case.
    TModule* FindByFileName(std::string_view text) const;
    // The same among the entries whose code has the given word size: a WOW64
    // process holds a 32-bit and a 64-bit ntdll.dll.
    TModule* FindByFileName(std::string_view text, bool is64) const;
    TModule* FindByCrc(std::uint32_t crc) const;

private:
    // For FindByAddress, built at the first look-up after a change: the
    // address space cut where any entry starts or ends, each piece with the
    // first entry in list order that covers it.
    struct Piece {
        std::uint64_t start;
        std::size_t position;  // kNoEntry: no entry covers the piece
    };
    static constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);
    void BuildIndex() const;

    std::vector<std::unique_ptr<TModule>> modules_;
    mutable std::vector<Piece> pieces_;
    mutable bool indexed_ = false;
};

// Upper-cases the letters a to z only, as the module names are compared.
std::string UpperAscii(std::string_view text);

}  // namespace corvalent
