#include "engine/shared_pages.h"

#include <algorithm>

namespace corvalent {

namespace {

// Whether an unwritten page of the region holds its section's bytes: it
// reads without spending a guard, and a write to it would have made it the
// process's own. A shared writable section (IMAGE_SCN_MEM_SHARED) is written
// in place and stays shared, so read-write pages are always read.
bool UnwrittenMeansSectionBytes(const MemoryRegion& region) {
    if (region.state != memory::kCommit || (region.protect & memory::kGuard) != 0) return false;
    const std::uint32_t base = region.protect & 0xFF;
    return base == memory::kReadOnly || base == memory::kExecuteRead || base == memory::kWriteCopy ||
           base == memory::kExecuteWriteCopy;
}

}  // namespace

std::vector<OffsetRange> PagesSharedWithFile(ProcessHandle& handle, const TModule& module, std::uint64_t span,
                                             std::span<const MemoryRegion> regions, bool cleanImageUsable) {
    constexpr std::uint64_t kPage = 0x1000;
    if (!cleanImageUsable || span < 2 * kPage || module.Base % kPage != 0) return {};
    const auto shared = handle.PagesSharedWithFile(module.Base, span / kPage);
    if (!shared) return {};
    const auto readable = [&](std::uint64_t address) {
        const auto region = std::find_if(regions.begin(), regions.end(), [&](const MemoryRegion& r) {
            return address >= r.base && address - r.base < r.size;
        });
        return region != regions.end() && UnwrittenMeansSectionBytes(*region);
    };
    std::vector<OffsetRange> runs;
    for (std::size_t page = 1; page < shared->size(); ++page) {
        if (!(*shared)[page] || !readable(module.Base + page * kPage)) continue;
        if (!runs.empty() && runs.back().offset + runs.back().size == page * kPage) {
            runs.back().size += kPage;
        } else {
            runs.push_back({page * kPage, kPage});
        }
    }
    return runs;
}

std::vector<OffsetRange> UnionOfRanges(std::span<const OffsetRange> a, std::span<const OffsetRange> b) {
    std::vector<OffsetRange> all(a.begin(), a.end());
    all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end(), [](const OffsetRange& x, const OffsetRange& y) { return x.offset < y.offset; });
    std::vector<OffsetRange> merged;
    for (const OffsetRange& range : all) {
        if (!merged.empty() && range.offset <= merged.back().offset + merged.back().size) {
            merged.back().size = std::max(merged.back().size, range.offset + range.size - merged.back().offset);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

}  // namespace corvalent
