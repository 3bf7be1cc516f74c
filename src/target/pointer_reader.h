#pragma once
// Reads small values (pointer cells, object and vtable pointers) from a live
// target cheaply: one process handle for a whole walk, opened at the first
// read, and a few least-recently-used pages, each read at most once while it
// stays cached. Candidates cluster on a few pages (import tables, vtables),
// so a handful of slots serves almost every cell; a page that failed is not
// asked for again.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "target/memory_access.h"

namespace corvalent {

class TargetPointerReader {
public:
    static constexpr std::uint64_t kPageSize = 0x1000;

    TargetPointerReader(TargetAccess& system, ProcessRef process) : system_(system), process_(process) {}

    // The little-endian value of the `width` bytes (1 to 8) at `address` (a
    // cell may straddle two pages); nothing when the process cannot be
    // opened or a page of the cell cannot be read.
    std::optional<std::uint64_t> ReadCell(std::uint64_t address, std::uint32_t width);
    // A few bytes (code to look at, a cell wider than 8 bytes); false when a page cannot be read.
    bool ReadBytes(std::uint64_t address, std::span<std::uint8_t> out);
    // A 32-bit value, 0 when it cannot be read.
    std::uint32_t ReadDword(std::uint64_t address) { return static_cast<std::uint32_t>(ReadCell(address, 4).value_or(0)); }

private:
    static constexpr std::size_t kSlots = 8;
    struct Slot {
        std::uint64_t page = 0;
        std::uint64_t lastUse = 0;  // 0: empty
    };

    const std::uint8_t* Page(std::uint64_t page);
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
    std::unordered_set<std::uint64_t> unreadable_;
};

}  // namespace corvalent
