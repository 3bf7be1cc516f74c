#include "pe/relocations.h"

#include <algorithm>

namespace corvalent::pe {

void TRelocList::Add(const TReloc& reloc) {
    if (!relocs_.empty() && reloc.Rva < relocs_.back().Rva) rvasAscending_ = false;
    relocs_.push_back(reloc);
    indexed_ = false;
}

void TRelocList::Clear() {
    relocs_.clear();
    byAddress_.clear();
    indexed_ = false;
    rvasAscending_ = true;
}

void TRelocList::Index() const {
    if (indexed_) return;
    byAddress_.clear();
    byAddress_.reserve(relocs_.size());
    for (std::uint32_t i = 0; i < relocs_.size(); ++i) byAddress_.emplace_back(relocs_[i].Address, i);
    std::sort(byAddress_.begin(), byAddress_.end());
    indexed_ = true;
}

const TReloc* TRelocList::Find(std::uint64_t address) const {
    Index();
    // Slots are at most 8 bytes wide, so a match starts at most 6 bytes before the address.
    const std::uint64_t lowest = address >= 6 ? address - 6 : 0;
    auto it = std::lower_bound(byAddress_.begin(), byAddress_.end(), std::make_pair(lowest, std::uint32_t{0}));
    const TReloc* first = nullptr;
    std::uint32_t firstPosition = UINT32_MAX;
    for (; it != byAddress_.end() && it->first <= address; ++it) {
        const TReloc& reloc = relocs_[it->second];
        if (address <= reloc.Address + reloc.Width - 2 && it->second < firstPosition) {
            first = &reloc;
            firstPosition = it->second;
        }
    }
    return first;
}

bool RelocateCleanImage(MutableByteView image, const PeImage& headers, std::uint64_t targetBase,
                        TRelocList& relocations) {
    const DataDirectory& location = headers.Directory(kBaseRelocationDirectory);
    if (location.VirtualAddress == 0) return false;
    const std::uint64_t directoryEnd = std::uint64_t{location.VirtualAddress} + location.Size;
    const ByteView bytes = image.View();
    const std::uint64_t delta = targetBase - headers.ImageBase();  // wraps around like the loader's
    // Width of a slot of an entry type, 0 for the types that are not applied.
    const auto widthOf = [is64 = headers.Is64()](std::uint16_t type) -> std::uint8_t {
        if (type == kRelocationHighLow) return 4;
        if (type == kRelocationDir64 && is64) return 8;
        return 0;
    };

    // Room for the entries the directory can hold inside the image, up to a
    // bound a forged directory size cannot push the reservation past.
    constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 21;
    const std::uint64_t directoryInImage =
        std::min<std::uint64_t>(location.Size, bytes.size() - std::min<std::uint64_t>(location.VirtualAddress, bytes.size()));
    relocations.Reserve(relocations.Count() + static_cast<std::size_t>(std::min(directoryInImage / 2, kMostReserved)));

    std::uint64_t block = location.VirtualAddress;
    for (;;) {
        const auto header = bytes.Read<BaseRelocationBlock>(block);
        if (!header || header->VirtualAddress == 0 || header->SizeOfBlock < sizeof(BaseRelocationBlock)) break;
        if (header->SizeOfBlock > directoryEnd - std::min(block, directoryEnd)) break;  // runs past the directory
        const std::uint64_t firstEntry = block + sizeof(BaseRelocationBlock);
        const std::uint64_t stated = (header->SizeOfBlock - sizeof(BaseRelocationBlock)) / 2;
        // A block cannot hold more entries than the image has bytes for.
        const std::uint64_t entries =
            std::min<std::uint64_t>(stated, (bytes.size() - std::min<std::uint64_t>(firstEntry, bytes.size())) / 2);
        for (std::uint64_t i = 0; i < entries; ++i) {
            const auto entry = bytes.Read<std::uint16_t>(firstEntry + i * 2);
            if (!entry) continue;
            const std::uint8_t width = widthOf(static_cast<std::uint16_t>(*entry >> 12));
            if (width == 0) continue;
            const std::uint32_t rva = header->VirtualAddress + (*entry & 0x0FFFu);
            relocations.Add({targetBase + rva, rva, width});
            if (delta == 0) continue;
            if (width == 8) {
                if (const auto value = bytes.Read<std::uint64_t>(rva)) image.Write<std::uint64_t>(rva, *value + delta);
            } else if (const auto value = bytes.Read<std::uint32_t>(rva)) {
                image.Write<std::uint32_t>(rva, static_cast<std::uint32_t>(*value + delta));
            }
        }
        if (entries < stated) break;  // the block runs off the image
        block = firstEntry + entries * 2;
    }
    return true;
}

}  // namespace corvalent::pe
