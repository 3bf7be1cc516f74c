#include "pe/load_config.h"

#include <array>

#include "pe/import_table.h"

namespace corvalent::pe {
namespace {

// Offsets of the guard function pointer fields in the 32-bit and 64-bit
// load configuration: GuardCFCheckFunctionPointer, GuardCFDispatchFunctionPointer,
// GuardRFFailureRoutineFunctionPointer, GuardRFVerifyStackPointerFunctionPointer,
// GuardXFGCheckFunctionPointer, GuardXFGDispatchFunctionPointer,
// GuardXFGTableDispatchFunctionPointer and GuardMemcpyFunctionPointer.
constexpr std::array<std::uint32_t, 8> kSlotFields32 = {0x48, 0x4C, 0x84, 0x90, 0xAC, 0xB0, 0xB4, 0xBC};
constexpr std::array<std::uint32_t, 8> kSlotFields64 = {0x70, 0x78, 0xD8, 0xE8, 0x118, 0x120, 0x128, 0x138};

}  // namespace

std::vector<std::uint64_t> GuardFunctionPointerSlots(const PeImage& image) {
    std::vector<std::uint64_t> slots;
    const DataDirectory& location = image.Directory(kLoadConfigDirectory);
    if (location.VirtualAddress == 0) return slots;
    // The structure's own Size field says which fields it has; the directory
    // entry's size is not always kept in step by linkers.
    const auto declared = image.ReadRva<std::uint32_t>(location.VirtualAddress);
    if (!declared) return slots;
    const std::uint32_t width = image.PointerSize();
    for (const std::uint32_t field : image.Is64() ? kSlotFields64 : kSlotFields32) {
        if (std::uint64_t{field} + width > *declared) continue;
        const std::uint64_t rva = std::uint64_t{location.VirtualAddress} + field;
        const auto value = ReadPointerRva(image, rva);
        if (value && *value != 0) slots.push_back(*value);
    }
    return slots;
}

}  // namespace corvalent::pe
