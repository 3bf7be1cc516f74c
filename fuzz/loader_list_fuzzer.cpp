// The loader's records read from a target's memory: the input is the memory
// of a simulated process at a fixed address, read as loader data and its
// load-order list, or as the 32-bit environment block of a WOW64 process
// leading to them. Every walk must end, within its bound, whatever the
// links say.
//
// Input: [flags] [memory at kBase...]
//   flags bit 0: the 64-bit layout (a loader data record at kBase)
//   flags bit 1: kBase holds a 32-bit environment block (the WOW64 query answers its address)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/loader_list.h"
#include "fuzz/fuzz_support.h"
#include "support/simulated_system.h"

namespace corvalent::fuzzing {
namespace {

constexpr std::uint32_t kPid = 1234;
constexpr std::uint64_t kBase = 0x00300000;
constexpr std::size_t kMostMemory = 0x10000;
constexpr std::size_t kMostEntries = 8192;  // the reader's own bound

void Check(const std::optional<LoaderList>& list) {
    if (!list) return;
    if (list->modules.size() > kMostEntries) Finding("a walk of %d entries", list->modules.size());
    for (const ModuleEntry& module : list->modules) {
        Touch(module.name);
        Touch(module.path);
    }
}

}  // namespace
}  // namespace corvalent::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalent;
    using namespace corvalent::fuzzing;
    SilenceLog();
    if (size < 2 || size - 1 > kMostMemory) return 0;
    const std::uint8_t flags = data[0];
    const std::span<const std::uint8_t> memory(data + 1, size - 1);

    testing::SimulatedSystem system;
    testing::SimProcess& process = system.AddProcess(kPid, "fuzz.exe");
    process.addressLimit = 0x7FFFFFFF0000ULL;
    testing::SimRegion& region = process.AddRegion({.base = kBase, .size = (memory.size() + 0xFFF) & ~std::size_t{0xFFF}});
    std::copy(memory.begin(), memory.end(), region.bytes.begin());
    const auto handle = system.OpenProcess(kPid, access::kProcessQueryInformation | access::kProcessVmRead);

    if ((flags & 2) != 0) {
        process.wow64Information = kBase;
        if (const auto loaderData = ProgramLoaderData(*handle, true)) Check(ReadLoaderList(*handle, *loaderData, false));
    } else {
        Check(ReadLoaderList(*handle, kBase, (flags & 1) != 0));
    }
    return 0;
}
