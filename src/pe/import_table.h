#pragma once
// Checked reading of an image's import descriptors, their thunks and the
// bound import directory.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pe/pe_image.h"

namespace corvalent::pe {

// TimeDateStamp of a descriptor whose address table was bound ahead of time.
inline constexpr std::uint32_t kBoundImportStamp = 0xFFFFFFFF;

// One entry of a lookup (name) table: an ordinal, or the RVA of a hint/name record.
struct ImportThunk {
    bool byOrdinal = false;
    std::uint16_t ordinal = 0;
    std::uint32_t hintNameRva = 0;
};

// How many import-table slots one walk over an image may read: as many as
// the image's bytes can hold. Descriptors of a crafted image may share or
// run over each other's tables; the walk stops at this count instead of
// costing descriptors times slots.
class ImportSlotBudget {
public:
    explicit ImportSlotBudget(const PeImage& image) : left_(image.Bytes().size() / image.PointerSize()) {}
    bool Take() {
        if (left_ == 0) {
            spent_ = true;
            return false;
        }
        --left_;
        ++taken_;
        return true;
    }
    bool Spent() const { return spent_; }
    std::uint64_t Taken() const { return taken_; }

private:
    std::uint64_t left_;
    std::uint64_t taken_ = 0;
    bool spent_ = false;
};

// The pointer-sized value (4 or 8 bytes, as the image's format has it) at an RVA.
std::optional<std::uint64_t> ReadPointerRva(const PeImage& image, std::uint64_t rva);

// Decodes a lookup-table value of an image with the given pointer size.
ImportThunk DecodeImportThunk(std::uint64_t value, bool is64);

struct ImportedFunction {
    ImportThunk thunk;
    std::string_view name;           // empty for imports by ordinal
    std::uint64_t addressSlotRva = 0; // the entry of the import address table
};

struct ImportedModule {
    ImportDescriptor descriptor{};
    std::string_view library;
    bool bound = false;
    std::vector<ImportedFunction> functions;
};

// The descriptors up to the first one without a name or address table; a
// descriptor or thunk outside the image, or a spent budget, ends its walk.
std::vector<ImportedModule> ReadImports(const PeImage& image, ImportSlotBudget& budget);
std::vector<ImportedModule> ReadImports(const PeImage& image);

struct BoundImport {
    std::uint32_t timeDateStamp = 0;
    std::string_view library;
};
std::vector<BoundImport> ReadBoundImports(const PeImage& image);

}  // namespace corvalent::pe
