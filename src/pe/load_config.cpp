#include "pe/load_config.h"

#include <array>

#include "pe/import_table.h"

namespace corvalent::pe {
namespace {

struct GuardField {
    std::string_view name;
    std::uint32_t offset32;  // in the 32-bit load configuration
    std::uint32_t offset64;  // in the 64-bit one
};

constexpr std::array<GuardField, 8> kGuardFields = {{
    {"GuardCFCheckFunctionPointer", 0x48, 0x70},
    {"GuardCFDispatchFunctionPointer", 0x4C, 0x78},
    {"GuardRFFailureRoutineFunctionPointer", 0x84, 0xD8},
    {"GuardRFVerifyStackPointerFunctionPointer", 0x90, 0xE8},
    {"GuardXFGCheckFunctionPointer", 0xAC, 0x118},
    {"GuardXFGDispatchFunctionPointer", 0xB0, 0x120},
    {"GuardXFGTableDispatchFunctionPointer", 0xB4, 0x128},
    {"GuardMemcpyFunctionPointer", 0xBC, 0x138},
}};

}  // namespace

std::vector<GuardPointerSlot> GuardFunctionPointerSlots(const PeImage& image) {
    std::vector<GuardPointerSlot> slots;
    const DataDirectory& location = image.Directory(kLoadConfigDirectory);
    if (location.VirtualAddress == 0) return slots;
    // The structure's own Size field says which fields it has; the directory
    // entry's size is not always kept in step by linkers.
    const auto declared = image.ReadRva<std::uint32_t>(location.VirtualAddress);
    if (!declared) return slots;
    const std::uint32_t width = image.PointerSize();
    for (const GuardField& field : kGuardFields) {
        const std::uint32_t offset = image.Is64() ? field.offset64 : field.offset32;
        if (std::uint64_t{offset} + width > *declared) continue;
        const auto value = ReadPointerRva(image, std::uint64_t{location.VirtualAddress} + offset);
        if (value && *value != 0) slots.push_back({*value, field.name});
    }
    return slots;
}

}  // namespace corvalent::pe
