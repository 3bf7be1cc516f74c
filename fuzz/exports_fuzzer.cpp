// Export directories from untrusted bytes: the table's three arrays, the
// name index and look-ups by name and ordinal, forwarders, and the export
// list the module database builds for a file under its CRC-32.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "discovery/exports.h"
#include "discovery/module.h"
#include "fuzz/fuzz_support.h"
#include "pe/export_table.h"
#include "pe/image_layout.h"
#include "pe/pe_image.h"

namespace corvalent::fuzzing {
namespace {

constexpr std::uint32_t kWalkedNames = 4096;
constexpr std::uint32_t kLookedUpNames = 8;  // each look-up without the index walks the name table
constexpr std::uint32_t kComparedTableSize = 1 << 16;

void ExerciseTable(pe::ExportTable& table) {
    std::vector<std::string_view> names;
    const std::uint32_t walked = std::min(table.NumberOfNames(), kWalkedNames);
    for (std::uint32_t i = 0; i < walked; ++i) {
        const auto name = table.NameAt(i);
        if (name) {
            Touch(*name);
            if (names.size() < kLookedUpNames) names.push_back(*name);
        }
        const auto index = table.FunctionIndexAt(i);
        const auto rva = index ? table.FunctionRvaAt(*index) : std::nullopt;
        if (!rva) continue;
        if (const auto forwarder = table.ForwarderText(*rva)) {
            Touch(*forwarder);
            if (const auto target = pe::SplitForwarder(*forwarder)) {
                Touch(target->library);
                Touch(target->function);
            }
        }
    }
    for (std::uint32_t k = 0; k < 4; ++k) {
        const auto index = table.FunctionIndexOfOrdinal(table.OrdinalBase() + k);
        if (index) Touch(table.FunctionRvaAt(*index));
    }

    // A look-up through the name index finds what the walk of the name table
    // finds. Each walk reads the whole table: huge ones (a laid-out image of
    // zeros holds millions of names) are only indexed.
    if (table.NumberOfNames() > kComparedTableSize) {
        table.IndexNames();
        for (const std::string_view name : names) Touch(table.FunctionIndexOfName(name));
        return;
    }
    std::vector<std::optional<std::uint32_t>> walkedIndices;
    for (const std::string_view name : names) walkedIndices.push_back(table.FunctionIndexOfName(name));
    table.IndexNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto indexed = table.FunctionIndexOfName(names[i]);
        if (indexed != walkedIndices[i])
            Finding("export \"%s\": the name index gives %s, the walk %s", std::string(names[i]),
                    indexed ? Format("%d", *indexed) : "nothing",
                    walkedIndices[i] ? Format("%d", *walkedIndices[i]) : "nothing");
    }
}

// The module database's list, and resolving its names in a module list that
// holds the module itself (a forwarder may name it).
void ExerciseDatabase(std::span<const std::uint8_t> file, const pe::PeImage& image) {
    TModuleDatabase database;
    auto owned = std::make_unique<TModule>();
    owned->Name = "fuzz.dll";
    owned->Path = "C:\\fuzz\\FUZZ.dll";
    TModList modules;
    TModule& module = modules.Add(std::move(owned));
    database.AttachExports(module, ComputeCrc32(file), file);
    if (module.Exports == nullptr) return;
    std::size_t resolved = 0;
    for (const TExport& entry : *module.Exports) {
        Touch(entry.Name);
        if (!entry.Forwarded && entry.Rva != 0) {
            const TExport* first = module.Exports->FindByRva(entry.Rva);
            if (first == nullptr || first->Rva != entry.Rva)
                Finding("export \"%s\" at RVA 0x%x is not found by its RVA", entry.Name, entry.Rva);
        }
        if (resolved++ < kLookedUpNames) {
            const ExportKey byName = ExportKey::ByName(entry.Name);
            const ExportKey byOrdinal = ExportKey::ByOrdinal(entry.Ordinal);
            Touch(std::optional<std::uint64_t>(ResolveExportRva(image, byName, modules, module)));
            Touch(std::optional<std::uint64_t>(ResolveExportRva(image, byOrdinal, modules, module)));
        }
    }
}

}  // namespace
}  // namespace corvalent::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvalent::fuzzing::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalent;
    const std::span<const std::uint8_t> input(data, size);
    // The database reads the file as it lies on disk.
    const auto file = pe::PeImage::Parse(pe::ByteView(input), pe::Layout::File);
    if (!file) return 0;
    if (auto table = pe::ExportTable::Read(*file)) fuzzing::ExerciseTable(*table);
    fuzzing::ExerciseDatabase(input, *file);

    // A scan reads the clean image, laid out as the loader maps it.
    if (file->SizeOfImage() > fuzzing::kMaxLaidOutImage) return 0;
    const auto laidOut = pe::LayOutAsImage(pe::ByteView(input));
    if (!laidOut) return 0;
    const auto image = pe::PeImage::Parse(pe::ByteView(*laidOut), pe::Layout::Image);
    if (!image) return 0;
    if (auto table = pe::ExportTable::Read(*image)) fuzzing::ExerciseTable(*table);
    return 0;
}
