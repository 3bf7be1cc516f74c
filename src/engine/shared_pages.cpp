#include "engine/shared_pages.h"

#include <algorithm>

namespace corvalent {

std::vector<OffsetRange> PagesSharedWithFile(ProcessHandle& handle, const TModule& module, std::uint64_t span,
                                             bool cleanImageUsable) {
    constexpr std::uint64_t kPage = 0x1000;
    if (!cleanImageUsable || span < 2 * kPage || module.Base % kPage != 0) return {};
    const auto shared = handle.PagesSharedWithFile(module.Base, span / kPage);
    if (!shared) return {};
    std::vector<OffsetRange> runs;
    for (std::size_t page = 1; page < shared->size(); ++page) {
        if (!(*shared)[page]) continue;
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
