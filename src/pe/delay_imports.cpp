#include "pe/delay_imports.h"

namespace corvalent::pe {
namespace {

constexpr std::uint32_t kRvaBased = 1;

// A descriptor's field as an RVA; nothing for a virtual address below the preferred base.
std::optional<std::uint64_t> FieldRva(const PeImage& image, const DelayLoadDescriptor& descriptor, std::uint32_t value) {
    if (descriptor.Attributes & kRvaBased) return value;
    if (value < image.ImageBase()) return std::nullopt;
    return value - image.ImageBase();
}

// `bias` is what the name table's hint/name references exceed RVAs by: the
// preferred base in the old form, else 0.
void ReadFunctions(const PeImage& image, std::uint64_t nameTableRva, std::uint64_t addressTableRva, std::uint64_t bias,
                   DelayImportedModule& module, ImportSlotBudget& budget) {
    const std::uint32_t step = image.PointerSize();
    for (std::uint64_t index = 0;; ++index) {
        const auto value = ReadPointerRva(image, nameTableRva + index * step);
        if (!value || *value == 0 || !budget.Take()) return;
        DelayImportedFunction function;
        function.thunk = DecodeImportThunk(*value, image.Is64());
        function.slotRva = addressTableRva + index * step;
        if (!image.AtRva(function.slotRva, step)) return;
        if (!function.thunk.byOrdinal) {
            if (*value < bias) return;
            const auto name = image.CStringAtRva(*value - bias + 2);
            if (!name) return;
            function.name = *name;
        }
        module.functions.push_back(function);
    }
}

}  // namespace

std::optional<DelayImportedModule> ReadDelayDescriptor(const PeImage& image, std::uint64_t descriptorRva,
                                                       ImportSlotBudget& budget) {
    const auto descriptor = image.ReadRva<DelayLoadDescriptor>(descriptorRva);
    if (!descriptor || descriptor->DllNameRVA == 0 || descriptor->ImportAddressTableRVA == 0) return std::nullopt;
    const auto nameRva = FieldRva(image, *descriptor, descriptor->DllNameRVA);
    const auto addressTable = FieldRva(image, *descriptor, descriptor->ImportAddressTableRVA);
    const auto nameTable = FieldRva(image, *descriptor, descriptor->ImportNameTableRVA);
    if (!nameRva || !addressTable || !nameTable) return std::nullopt;
    DelayImportedModule module;
    module.library = image.CStringAtRva(*nameRva).value_or(std::string_view());
    if (module.library.empty()) return std::nullopt;
    const std::uint64_t bias = (descriptor->Attributes & kRvaBased) ? 0 : image.ImageBase();
    ReadFunctions(image, *nameTable, *addressTable, bias, module, budget);
    return module;
}

std::vector<DelayImportedModule> ReadDelayImports(const PeImage& image) {
    ImportSlotBudget budget(image);
    return ReadDelayImports(image, budget);
}

std::vector<DelayImportedModule> ReadDelayImports(const PeImage& image, ImportSlotBudget& budget) {
    std::vector<DelayImportedModule> modules;
    const std::uint32_t directory = image.Directory(kDelayImportDirectory).VirtualAddress;
    if (directory == 0) return modules;
    for (std::uint64_t offset = directory;; offset += sizeof(DelayLoadDescriptor)) {
        auto module = ReadDelayDescriptor(image, offset, budget);
        if (!module) break;
        modules.push_back(std::move(*module));
        if (budget.Spent()) break;
    }
    return modules;
}

std::optional<std::uint64_t> DelayDescriptorOfThunk(const PeImage& image, std::uint64_t base, std::uint64_t slotRva,
                                                    std::uint64_t thunkRva) {
    // The thunk: lea rax, [rip + slot] (mov eax, slot in 32-bit code), then jmp rel32 to the tail.
    const std::uint32_t loadLength = image.Is64() ? 7 : 5;
    const auto thunk = image.AtRva(thunkRva, loadLength + 5);
    if (!thunk) return std::nullopt;
    const std::uint8_t* code = thunk->data();
    std::uint64_t loaded = 0;
    if (image.Is64()) {
        if (code[0] != 0x48 || code[1] != 0x8D || code[2] != 0x05) return std::nullopt;
        loaded = thunkRva + 7 + static_cast<std::int64_t>(thunk->ReadOr<std::int32_t>(3, 0));
    } else {
        if (code[0] != 0xB8) return std::nullopt;
        loaded = thunk->ReadOr<std::uint32_t>(1, 0) - base;
        loaded &= 0xFFFFFFFFu;
    }
    if (loaded != slotRva || code[loadLength] != 0xE9) return std::nullopt;
    const std::uint64_t tailRva =
        (thunkRva + loadLength + 5 + static_cast<std::int64_t>(thunk->ReadOr<std::int32_t>(loadLength + 1, 0))) &
        (image.Is64() ? ~std::uint64_t{0} : 0xFFFFFFFFu);

    // The tail saves the argument registers and passes the descriptor to the
    // helper: lea rcx, [rip + descriptor] / push descriptor, then call.
    constexpr std::uint32_t kTailWindow = 48;
    const auto tail = image.AtRva(tailRva, kTailWindow);
    if (!tail) return std::nullopt;
    const std::uint8_t* bytes = tail->data();
    for (std::uint32_t at = 0; at + 12 <= kTailWindow; ++at) {
        if (image.Is64() && bytes[at] == 0x48 && bytes[at + 1] == 0x8D && bytes[at + 2] == 0x0D && bytes[at + 7] == 0xE8)
            return tailRva + at + 7 + static_cast<std::int64_t>(tail->ReadOr<std::int32_t>(at + 3, 0));
        if (!image.Is64() && bytes[at] == 0x68 && bytes[at + 5] == 0xE8)
            return (tail->ReadOr<std::uint32_t>(at + 1, 0) - base) & 0xFFFFFFFFu;
    }
    return std::nullopt;
}

}  // namespace corvalent::pe
