#include "pe/import_table.h"

namespace corvalent::pe {

ImportThunk DecodeImportThunk(std::uint64_t value, bool is64) {
    const std::uint64_t ordinalFlag = is64 ? 0x8000000000000000ULL : 0x80000000ULL;
    ImportThunk thunk;
    if (value & ordinalFlag) {
        thunk.byOrdinal = true;
        thunk.ordinal = static_cast<std::uint16_t>(value & 0xFFFF);
    } else {
        thunk.hintNameRva = static_cast<std::uint32_t>(value);
    }
    return thunk;
}

std::optional<std::uint64_t> ReadPointerRva(const PeImage& image, std::uint64_t rva) {
    if (image.Is64()) return image.ReadRva<std::uint64_t>(rva);
    const auto value = image.ReadRva<std::uint32_t>(rva);
    return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}

namespace {

void ReadFunctions(const PeImage& image, ImportedModule& module, ImportSlotBudget& budget) {
    const ImportDescriptor& descriptor = module.descriptor;
    const std::uint32_t lookupRva =
        descriptor.OriginalFirstThunk != 0 ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
    const std::uint32_t step = image.PointerSize();
    for (std::uint64_t index = 0;; ++index) {
        const auto value = ReadPointerRva(image, lookupRva + index * step);
        if (!value || *value == 0 || !budget.Take()) return;
        ImportedFunction function;
        function.thunk = DecodeImportThunk(*value, image.Is64());
        function.addressSlotRva = descriptor.FirstThunk + index * step;
        if (!function.thunk.byOrdinal) {
            const auto name = image.CStringAtRva(std::uint64_t{function.thunk.hintNameRva} + 2);
            if (!name) return;
            function.name = *name;
        }
        module.functions.push_back(function);
    }
}

}  // namespace

std::vector<ImportedModule> ReadImports(const PeImage& image) {
    ImportSlotBudget budget(image);
    return ReadImports(image, budget);
}

std::vector<ImportedModule> ReadImports(const PeImage& image, ImportSlotBudget& budget) {
    std::vector<ImportedModule> modules;
    const std::uint32_t directory = image.Directory(kImportDirectory).VirtualAddress;
    if (directory == 0) return modules;
    for (std::uint64_t offset = directory;; offset += sizeof(ImportDescriptor)) {
        const auto descriptor = image.ReadRva<ImportDescriptor>(offset);
        if (!descriptor || descriptor->Name == 0 || descriptor->FirstThunk == 0) break;
        ImportedModule module;
        module.descriptor = *descriptor;
        module.library = image.CStringAtRva(descriptor->Name).value_or(std::string_view());
        module.bound = descriptor->TimeDateStamp == kBoundImportStamp;
        ReadFunctions(image, module, budget);
        if (budget.Spent()) break;
        modules.push_back(std::move(module));
    }
    return modules;
}

std::vector<BoundImport> ReadBoundImports(const PeImage& image) {
    std::vector<BoundImport> bound;
    const DataDirectory& location = image.Directory(kBoundImportDirectory);
    if (location.VirtualAddress == 0 || location.Size == 0) return bound;
    // Names are offsets from the start of this directory, which usually sits in the headers.
    const auto table = image.AtRva(location.VirtualAddress, location.Size);
    if (!table) return bound;
    for (std::uint64_t offset = 0;;) {
        const auto descriptor = table->Read<BoundImportDescriptor>(offset);
        if (!descriptor || descriptor->OffsetModuleName == 0) break;
        bound.push_back({descriptor->TimeDateStamp, table->CString(descriptor->OffsetModuleName).value_or("")});
        // Each forwarder reference that follows is one more 8-byte record.
        offset += sizeof(BoundImportDescriptor) * (1 + std::uint64_t{descriptor->NumberOfModuleForwarderRefs});
    }
    return bound;
}

}  // namespace corvalent::pe
