#include "engine/module_scan.h"

namespace corvalent {

std::optional<std::uint64_t> ModuleScan::ReadCell(std::uint64_t address, std::uint32_t width) const {
    const TModule* holder = process.Modules.FindByAddress(address);
    if (holder != nullptr && holder->MemCopy) {
        const std::span<const std::uint8_t> holderCopy = holder->MemCopy->Bytes();
        const std::uint64_t offset = address - holder->Base;
        if (offset <= holderCopy.size() && holderCopy.size() - offset >= width) {
            bool leftOut = false;
            for (const UnreadRange& range : holder->Unread) {
                if (offset >= range.offset + range.size || offset + width <= range.offset) continue;
                if (!range.LeftOut()) return std::nullopt;
                leftOut = true;
            }
            if (!leftOut) return ReadPointer(holderCopy, offset, width);
        }
    }
    return target.ReadCell(address, width);
}

}  // namespace corvalent
