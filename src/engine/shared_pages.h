#pragma once
// Pages of an image that the process never wrote are still shared with the
// section of the image's file, so they hold what the file does: where the
// system tells which they are, a scan need not read them.

#include <cstdint>
#include <span>
#include <vector>

#include "discovery/module.h"
#include "target/region_reader.h"
#include "target/target_access.h"

namespace corvalent {

// The pages of the module's image of `span` bytes that the process never
// wrote, as runs of offsets; none when that cannot be told, or when there is
// no usable clean image to fill them from. Only read-only and copy-on-write
// pages of `regions` (the image's, as queried) count: a guarded or
// inaccessible page is left to the reader, which reports it, and a writable
// one may be a shared section written in place. The headers are always read:
// the scan judges the copy's own headers.
std::vector<OffsetRange> PagesSharedWithFile(ProcessHandle& handle, const TModule& module, std::uint64_t span,
                                             std::span<const MemoryRegion> regions, bool cleanImageUsable);

// Both lists of ranges (each ascending, not overlapping) as one such list.
std::vector<OffsetRange> UnionOfRanges(std::span<const OffsetRange> a, std::span<const OffsetRange> b);

}  // namespace corvalent
