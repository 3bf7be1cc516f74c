#pragma once
// Copies a range of another process region by region, the way a scan must
// read memory a target may have armed against it: a read touching a guarded
// page fails as a whole and consumes the guard (the one-shot exception the
// target's handler waits for), so guarded pages of images and mappings are
// never touched, and pages that are reserved or no-access are skipped. A read
// that fails (a page changed since it was queried) is tried again region by
// region, then page by page, so that only the pages that fail on their own
// are lost. Bytes not read stay zero in the copy and are listed as unread,
// with the reason.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "target/memory_access.h"

namespace corvalent {

// Why a part of a copy holds no bytes of the target.
enum class UnreadCause : std::uint8_t {
    NotCommitted,  // reserved or free
    NoAccess,      // PAGE_NOACCESS (or committed without any protection)
    Guarded,       // PAGE_GUARD: a read would spend the target's guard
    ReadFailed,    // readable by its protection, yet the read failed page by page
    LeftOut,       // not needed, so not read (the bytes stay zero)
};

struct UnreadRange {
    std::uint64_t offset = 0;  // from the start of the copy
    std::uint64_t size = 0;
    std::uint32_t protect = 0;  // the pages' protection (0 when not committed)
    UnreadCause cause = UnreadCause::ReadFailed;

    bool LeftOut() const { return cause == UnreadCause::LeftOut; }
};

struct OffsetRange {
    std::uint64_t offset = 0;  // from the start of the copy
    std::uint64_t size = 0;
};

struct RegionCopy {
    std::unique_ptr<MemoryCopy> bytes;  // nothing when no byte could be read or the copy could not be made
    std::vector<UnreadRange> unread;
};

// Reads [address, address + size). With `liftPrivateGuards`, a guarded page
// of private memory inside the range has its guard lifted just for its read
// and put back right after, unless the target changed the page's protection
// meanwhile; nothing outside the range is ever lifted. The ranges of
// `leaveOut` (ascending, not overlapping) are neither queried nor read: they
// stay zero and are not listed as unread. `knownRegions` (ascending) are
// regions the caller queried just before: the walk takes them as they are
// instead of asking again (under Wine each query is a round trip through the
// server).
RegionCopy ReadTargetRegionAround(TargetAccess& system, ProcessRef process, std::uint64_t address, std::uint64_t size,
                                  bool liftPrivateGuards, std::span<const OffsetRange> leaveOut = {},
                                  std::span<const MemoryRegion> knownRegions = {});
// The same through a handle the caller holds open across many reads (opening
// and closing one is two more round trips under Wine). It needs query and
// read access, and the right to change protections for `liftPrivateGuards`.
RegionCopy ReadTargetRegionAround(ProcessHandle& handle, ProcessRef process, std::uint64_t address, std::uint64_t size,
                                  bool liftPrivateGuards, std::span<const OffsetRange> leaveOut = {},
                                  std::span<const MemoryRegion> knownRegions = {});

// The regions of the image allocation starting at `base` (those that share it
// as their allocation base), in address order, as the region queries give
// them; none when the first query fails or `base` starts no allocation.
std::vector<MemoryRegion> ImageRegions(TargetAccess& system, ProcessRef process, std::uint64_t base);
std::vector<MemoryRegion> ImageRegions(ProcessHandle& handle, std::uint64_t base);

}  // namespace corvalent
