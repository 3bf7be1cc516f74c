#include "target/region_cache.h"

#include <iterator>

namespace corvalent {

const MemoryRegion* RegionCache::At(ProcessHandle& handle, std::uint64_t address) {
    auto after = byBase_.upper_bound(address);
    if (after != byBase_.begin()) {
        const MemoryRegion& known = std::prev(after)->second;
        if (address - known.base < known.size) return &known;
    }
    const auto region = handle.Query(address);
    if (!region || region->size == 0 || address < region->base || address - region->base >= region->size) return nullptr;
    return &byBase_.insert_or_assign(region->base, *region).first->second;
}

}  // namespace corvalent
