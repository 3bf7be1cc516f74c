#pragma once
// Base relocations: walking the relocation directory, applying it to a clean
// image laid out in memory, and the list of relocated slots a scan compares.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pe/byte_view.h"
#include "pe/pe_image.h"

namespace corvalent::pe {

// One relocated slot: 4 bytes (HIGHLOW) or 8 bytes (DIR64).
struct TReloc {
    std::uint64_t Address = 0;  // the slot in the target: Rva + the module's base
    std::uint32_t Rva = 0;      // the slot's offset from the module base
    std::uint8_t Width = 4;
};

class TRelocList {
public:
    void Add(const TReloc& reloc);
    void Reserve(std::size_t count) { relocs_.reserve(count); }
    // Empties the list and keeps its storage, for the next module's slots.
    void Clear();
    std::size_t Count() const { return relocs_.size(); }
    const TReloc& Items(std::size_t index) const { return relocs_.at(index); }
    const std::vector<TReloc>& All() const { return relocs_; }

    // The first slot, in list order, for which a difference starting at
    // `address` counts as a change of that slot: Address <= address <=
    // Address + Width - 2 (a difference that begins in the slot's last byte
    // does not). Nothing when there is none.
    const TReloc* Find(std::uint64_t address) const;
    // Builds what Find looks slots up in now, so that a list no one changes
    // any more can be searched from several threads.
    void Index() const;

    // Calls `visit` with every slot whose RVA lies in [start, end), in list order.
    template <typename Visit>
    void ForEachInRvaRange(std::uint64_t start, std::uint64_t end, Visit&& visit) const {
        auto first = relocs_.begin();
        auto last = relocs_.end();
        if (rvasAscending_) {  // the usual case: blocks and entries in address order
            const auto byRva = [](const TReloc& reloc, std::uint64_t rva) { return reloc.Rva < rva; };
            first = std::lower_bound(relocs_.begin(), relocs_.end(), start, byRva);
            last = std::lower_bound(first, relocs_.end(), end, byRva);
        }
        for (auto it = first; it != last; ++it)
            if (it->Rva >= start && it->Rva < end) visit(*it);
    }

private:
    std::vector<TReloc> relocs_;
    bool rvasAscending_ = true;
    // Slot addresses in ascending order with their list positions, for Find.
    mutable std::vector<std::pair<std::uint64_t, std::uint32_t>> byAddress_;
    mutable bool indexed_ = false;
};

// Relocates a clean image (laid out as an image, its headers in place) from
// the base its header states to `targetBase`, recording every slot it
// relocates in `relocations`. The walk of the relocation directory ends at
// the directory's end (a block that would run past it is not applied), at a
// block whose page address is 0, at a block shorter than its header, or at
// bytes outside the image; HIGHLOW entries are applied, and DIR64 entries of
// PE32+ images; all other entry types are skipped. Returns false when the
// image has no relocation directory.
bool RelocateCleanImage(MutableByteView image, const PeImage& headers, std::uint64_t targetBase,
                        TRelocList& relocations);

}  // namespace corvalent::pe
