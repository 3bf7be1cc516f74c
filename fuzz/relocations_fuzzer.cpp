// Base relocations from untrusted bytes: a file laid out as its image, as
// the scan's clean image is, relocated to other bases, and the slot look-up
// a patch scan asks for every differing byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pe/image_layout.h"
#include "pe/pe_image.h"
#include "pe/relocations.h"

namespace corvalent::fuzzing {
namespace {

// Find is checked against a walk of the whole list on this many slots.
constexpr std::size_t kCheckedSlots = 256;

// The slot Find must give: the first, in list order, with
// Address <= address <= Address + Width - 2.
const pe::TReloc* FirstSlotFor(const pe::TRelocList& relocations, std::uint64_t address) {
    for (const pe::TReloc& reloc : relocations.All()) {
        if (reloc.Address <= address && address - reloc.Address <= reloc.Width - 2u) return &reloc;
    }
    return nullptr;
}

void CheckFind(const pe::TRelocList& relocations) {
    const std::size_t checked = std::min(relocations.Count(), kCheckedSlots);
    for (std::size_t i = 0; i < checked; ++i) {
        const pe::TReloc& reloc = relocations.Items(i);
        for (std::uint64_t probe = reloc.Address - 1; probe != reloc.Address + reloc.Width; ++probe) {
            const pe::TReloc* found = relocations.Find(probe);
            const pe::TReloc* expected = FirstSlotFor(relocations, probe);
            if (found != expected)
                Finding("Find(0x%x) gives the slot at 0x%x, the first slot holding it is at 0x%x", probe,
                        found ? found->Address : 0, expected ? expected->Address : 0);
        }
    }
}

void Relocate(const std::vector<std::uint8_t>& laidOut, const pe::PeImage& headers, std::uint64_t targetBase) {
    std::vector<std::uint8_t> image = laidOut;
    pe::TRelocList relocations;
    pe::RelocateCleanImage(pe::MutableByteView(image), headers, targetBase, relocations);
    for (const pe::TReloc& reloc : relocations.All()) {
        if (reloc.Width != 4 && reloc.Width != 8) Finding("a slot of width %d", reloc.Width);
        if (reloc.Width == 8 && !headers.Is64()) Finding("a DIR64 slot in a PE32 image at RVA 0x%x", reloc.Rva);
        if (reloc.Address != targetBase + reloc.Rva)
            Finding("slot at RVA 0x%x has the address 0x%x at base 0x%x", reloc.Rva, reloc.Address, targetBase);
    }
    if (relocations.Count() <= kCheckedSlots * 4) CheckFind(relocations);
    Touch(image);
}

}  // namespace
}  // namespace corvalent::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalent;
    const pe::ByteView bytes({data, size});
    const auto file = pe::PeImage::Parse(bytes, pe::Layout::File);
    if (!file || file->SizeOfImage() > fuzzing::kMaxLaidOutImage) return 0;
    const auto laidOut = pe::LayOutAsImage(bytes);
    if (!laidOut) return 0;
    const auto headers = pe::PeImage::Parse(pe::ByteView(*laidOut), pe::Layout::Image);
    if (!headers) return 0;
    // Bases a module can have in a target: user-mode addresses (below 2 GiB
    // for PE32, below 128 TiB for PE32+). The preferred one, when it is such
    // an address, leaves nothing to apply.
    const std::uint64_t limit = headers->Is64() ? 0x7FFFFFFF0000ULL : 0x7FFF0000ULL;
    if (headers->ImageBase() < limit) fuzzing::Relocate(*laidOut, *headers, headers->ImageBase());
    fuzzing::Relocate(*laidOut, *headers, 0x10000);
    fuzzing::Relocate(*laidOut, *headers, headers->Is64() ? 0x7FF612340000ULL : 0x7FFE0000ULL);
    return 0;
}
