#include "views/class_rows.h"

#include "core/format.h"

namespace corvalent::views {
namespace {

bool Is64(const TVtable& vtable) { return vtable.Process != nullptr && vtable.Process->Is64Bit; }

// A slot holds a pointer: 4 bytes in a 32-bit process, 8 in a 64-bit one.
std::uint64_t SlotSize(const TVtable& vtable) { return Is64(vtable) ? 8 : 4; }

}  // namespace

VtableLabels VtableLabelTexts(const TVtable& vtable) {
    const bool is64 = Is64(vtable);
    VtableLabels labels;
    if (vtable.OwnerModule != nullptr)
        labels.ownerModule =
            Format(AddressFormat("%s [0x%.8x]", is64), vtable.OwnerModule->Name, vtable.OwnerModule->Base);
    labels.baseAddress = Format(AddressFormat("0x%.8x", is64), vtable.BaseAddress);
    labels.size = Format("0x%x (%d Methods)", vtable.Size, static_cast<std::int64_t>(vtable.Size / SlotSize(vtable)));
    return labels;
}

std::array<std::string, 3> MethodRowTexts(const TVtable& vtable, std::size_t index) {
    const bool is64 = Is64(vtable);
    const TVirtualMethod& method = vtable.Methods.at(index);
    const std::string address = AddressFormat("0x%.8x", is64);
    std::string target = Format(address, method.OriginalAddress);
    if (method.Modified) {
        const TModule* entry = vtable.Process != nullptr ? vtable.Process->Modules.FindByAddress(method.CurrentAddress)
                                                         : nullptr;
        target = entry != nullptr ? Format(AddressFormat("0x%.8x => 0x%.8x [%s]", is64), method.OriginalAddress,
                                           method.CurrentAddress, entry->Name)
                                  : Format(AddressFormat("0x%.8x => 0x%.8x (unknown_allocated_page)", is64),
                                           method.OriginalAddress, method.CurrentAddress);
    }
    return {Format(address, vtable.BaseAddress + SlotSize(vtable) * index), target,
            method.Modified ? "Modified" : "Original"};
}

RowPaint MethodRowPaint(const TVirtualMethod& method) {
    RowPaint paint;
    if (method.Modified) paint.background = kYellow;
    return paint;
}

}  // namespace corvalent::views
