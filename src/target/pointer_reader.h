#pragma once
// The one reader of a live target's memory outside the scan's copies
// (pointer cells, object and vtable pointers, the code a detour leads to,
// tables a hook moved, what an undo checks): one process handle for a whole
// walk, opened at the first read, and a few least-recently-used pages, each
// read at most once while it stays cached. Candidates cluster on a few pages
// (import tables, vtables), so a handful of slots serves almost every cell.
//
// A target may arm a page against its readers: a read that touches a guarded
// page spends the guard (the one-shot exception its handler waits for). So
// every page is read only after its region was asked for its protection
// (each region asked once per reader), and pages that are guarded, no-access
// or not committed are never read. A page that failed is not asked for again.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "target/memory_access.h"
#include "target/region_cache.h"
#include "target/region_reader.h"

namespace corvalent {

class TargetPointerReader {
public:
    static constexpr std::uint64_t kPageSize = 0x1000;

    TargetPointerReader(TargetAccess& system, ProcessRef process) : system_(system), process_(process) {}

    // The little-endian value of the `width` bytes (1 to 8) at `address` (a
    // cell may straddle two pages); nothing when the process cannot be
    // opened or a page of the cell cannot be read.
    std::optional<std::uint64_t> ReadCell(std::uint64_t address, std::uint32_t width);
    // Any number of bytes; false when a page of the range cannot be read. A
    // range longer than a page is read with one call once its pages are known readable.
    bool ReadBytes(std::uint64_t address, std::span<std::uint8_t> out);
    // A 32-bit value, 0 when it cannot be read.
    std::uint32_t ReadDword(std::uint64_t address) { return static_cast<std::uint32_t>(ReadCell(address, 4).value_or(0)); }

    // Why the page holding `address` is not read: its region's state or
    // protection, or ReadFailed (the query or the read failed). Nothing for
    // a page that is readable as far as the reader knows.
    std::optional<UnreadCause> Refusal(std::uint64_t address);

private:
    static constexpr std::size_t kSlots = 8;
    struct Slot {
        std::uint64_t page = 0;
        std::uint64_t lastUse = 0;  // 0: empty
    };

    const std::uint8_t* Page(std::uint64_t page);
    bool PagesReadable(std::uint64_t address, std::uint64_t size);
    const MemoryRegion* RegionOf(std::uint64_t address);
    ProcessHandle* Handle();
    void Storage();
    std::span<std::uint8_t> SlotBytes(std::size_t slot);

    TargetAccess& system_;
    ProcessRef process_;
    std::unique_ptr<ProcessHandle> handle_;
    bool opened_ = false;
    std::array<Slot, kSlots> slots_{};
    std::uint64_t useClock_ = 0;
    std::vector<std::uint8_t> bytes_;
    RegionCache regions_;
    std::unordered_set<std::uint64_t> unreadable_;   // pages whose query or read failed
};

}  // namespace corvalent
