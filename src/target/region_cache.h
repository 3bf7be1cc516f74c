#pragma once
// The answers of a target's region queries, each region asked once: walks
// that look at many addresses (pointer cells, return addresses) meet the same
// few regions again and again.

#include <cstdint>
#include <map>

#include "target/target_access.h"

namespace corvalent {

class RegionCache {
public:
    // The region holding the address, from an earlier answer or a fresh
    // query; nothing when the query fails or answers for another address.
    const MemoryRegion* At(ProcessHandle& handle, std::uint64_t address);

private:
    std::map<std::uint64_t, MemoryRegion> byBase_;
};

}  // namespace corvalent
