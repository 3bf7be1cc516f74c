// x64 unwind data and stack walks from untrusted bytes: a file laid out as
// its image, its function table and every entry's unwind information, and
// walks that start in its functions over a stack made of the file's own bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "disasm/call_sites.h"
#include "engine/stack_walk.h"
#include "fuzz/fuzz_support.h"
#include "pe/image_layout.h"
#include "pe/unwind_info.h"

namespace corvalent::fuzzing {
namespace {

constexpr std::uint64_t kBase = 0x7FF610000000ULL;
constexpr std::uint64_t kStack = 0x10000000ULL;
constexpr std::size_t kMostEntriesRead = 4096;
constexpr std::size_t kWalks = 16;

// The image at kBase is all the code there is; everything else is no code.
class ImageOracle final : public CodeOracle {
public:
    ImageOracle(const pe::PeImage& image, const pe::UnwindTable& unwind) : code_{kBase, &image, &unwind} {}

    const CleanCode* CleanCodeAt(std::uint64_t address) override {
        return address >= kBase && address - kBase < code_.image->Bytes().size() ? &code_ : nullptr;
    }
    ReturnSite Classify(std::uint64_t address) override {
        if (CleanCodeAt(address) == nullptr) return ReturnSite::NotCode;
        const std::uint64_t rva = address - kBase;
        const std::uint64_t length = std::min<std::uint64_t>(rva, 15);
        const auto before = code_.image->Bytes().Sub(rva - length, length);
        return before && disasm::EndsWithCall(before->span(), disasm::CodeMode::x86_64) ? ReturnSite::AfterCall
                                                                                      : ReturnSite::CodeWithoutCall;
    }
    // Taken for a system file, so that 32-bit walks trust its frame pointers.
    bool InSystemModule(std::uint64_t address) override { return CleanCodeAt(address) != nullptr; }

private:
    CleanCode code_;
};

void CheckTrace(const StackTrace& trace, const WalkLimits& limits) {
    if (trace.frames.empty() || trace.frames.size() > limits.frames) Finding("a walk of %d frames", trace.frames.size());
    for (std::size_t i = 1; i < trace.frames.size(); ++i) {
        if (trace.frames[i].stack <= trace.frames[i - 1].stack)
            Finding("frame %d's stack pointer 0x%x does not lie above its callee's 0x%x", i, trace.frames[i].stack,
                    trace.frames[i - 1].stack);
        if (trace.frames[i].instruction == 0) Finding("frame %d returns to address 0", i);
    }
}

}  // namespace
}  // namespace corvalent::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalent;
    const pe::ByteView bytes({data, size});
    const auto file = pe::PeImage::Parse(bytes, pe::Layout::File);
    if (!file || !file->Is64() || file->SizeOfImage() > fuzzing::kMaxLaidOutImage) return 0;
    const auto laidOut = pe::LayOutAsImage(bytes);
    if (!laidOut) return 0;
    const auto image = pe::PeImage::Parse(pe::ByteView(*laidOut), pe::Layout::Image);
    if (!image) return 0;
    const pe::UnwindTable table = pe::UnwindTable::Of(*image);

    // Every entry the table holds, found again by its own addresses.
    const pe::DataDirectory& directory = image->Directory(pe::kExceptionDirectory);
    std::vector<pe::RuntimeFunction> entries;
    for (std::uint64_t offset = 0; offset + 12 <= directory.Size && entries.size() < fuzzing::kMostEntriesRead; offset += 12) {
        const auto entry = image->ReadRva<pe::RuntimeFunction>(directory.VirtualAddress + offset);
        if (!entry) break;
        if (const pe::RuntimeFunction* found = table.Find(entry->BeginAddress))
            if (found->BeginAddress > entry->BeginAddress || entry->BeginAddress >= found->EndAddress)
                fuzzing::Finding("Find(0x%x) gives [0x%x, 0x%x)", entry->BeginAddress, found->BeginAddress, found->EndAddress);
        const auto info = pe::ReadUnwindInfo(*image, entry->UnwindData);
        if (info && info->codes.size() > 255) fuzzing::Finding("%d codes from a count of one byte", info->codes.size());
        entries.push_back(*entry);
    }

    // Walks from the start and the middle of some functions, over the file's bytes as their stack.
    fuzzing::ImageOracle oracle(*image, table);
    const WalkLimits limits{.frames = 32, .scanBytes = 0x400};
    const StackCopy stack{fuzzing::kStack, std::span(data, size)};
    const std::size_t step = std::max<std::size_t>(1, entries.size() / fuzzing::kWalks);
    for (std::size_t i = 0; i < entries.size(); i += step) {
        for (const std::uint64_t rva : {std::uint64_t{entries[i].BeginAddress},
                                        (std::uint64_t{entries[i].BeginAddress} + entries[i].EndAddress) / 2}) {
            ThreadRegisters registers;
            registers.instruction = fuzzing::kBase + rva;
            registers.general[4] = fuzzing::kStack + (rva % std::max<std::size_t>(1, size / 2)) / 8 * 8;
            for (unsigned reg = 0; reg < 16; ++reg)
                if (reg != 4) registers.general[reg] = fuzzing::kStack + reg * 0x40;
            fuzzing::CheckTrace(WalkStack64(registers, stack, oracle, limits), limits);
            fuzzing::CheckTrace(WalkStack32(registers, stack, oracle, limits), limits);
        }
    }
    return 0;
}
