/*
 * Reads and resets memory figures through Linux's /proc/self files, and fixes glibc's malloc
 * thresholds.
 */
#include "resident_memory.h"

#include <malloc.h>

#include <fstream>

namespace corvalent::benchmarks {

std::uint64_t StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // stoull skips the padding and stops before the unit: "VmRSS:  2048 kB" gives 2097152.
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

void ResetPeakResidentSet() { std::ofstream("/proc/self/clear_refs") << "5"; }

void ReturnFreedBlocksToTheSystem() {
    // Setting this also stops glibc from raising the threshold as mapped blocks are freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace corvalent::benchmarks
