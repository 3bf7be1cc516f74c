#include "pe/unwind_info.h"

#include <algorithm>

namespace corvalent::pe {
namespace {

constexpr std::uint32_t kHeaderSize = 4;
constexpr std::uint32_t kSlotSize = 2;
// Beyond this an exception directory holds no function of a real image (a
// large system DLL has some 30,000); a forged size cannot make the copy huge.
constexpr std::uint64_t kMostFunctions = 1u << 20;

// How many slots a code takes, its own included; 0 for codes that do not exist.
std::uint32_t SlotsOf(std::uint8_t operation, std::uint8_t info) {
    switch (operation) {
    case kPushNonVolatile:
    case kAllocateSmall:
    case kSetFramePointer:
    case kPushMachineFrame: return 1;
    case kAllocateLarge: return info == 0 ? 2 : info == 1 ? 3 : 0;
    case kSaveNonVolatile:
    case kEpilog:
    case kSaveXmm128: return 2;
    case kSaveNonVolatileFar:
    case kSpareCode:
    case kSaveXmm128Far: return 3;
    default: return 0;
    }
}

// The operand in bytes of a code whose slots are `slots`.
std::uint32_t OperandOf(std::uint8_t operation, std::uint8_t info, const ByteView& slots) {
    const auto u16 = [&](std::uint32_t index) { return std::uint32_t{slots.ReadOr<std::uint16_t>(index * kSlotSize, 0)}; };
    const auto u32 = [&]() { return u16(1) | (u16(2) << 16); };
    switch (operation) {
    case kAllocateSmall: return std::uint32_t{info} * 8 + 8;
    case kAllocateLarge: return info == 0 ? u16(1) * 8 : u32();
    case kSaveNonVolatile: return u16(1) * 8;
    case kSaveXmm128: return u16(1) * 16;
    case kSaveNonVolatileFar:
    case kSaveXmm128Far: return u32();
    default: return 0;
    }
}

}  // namespace

std::optional<UnwindInfo> ReadUnwindInfo(const PeImage& image, std::uint32_t rva) {
    const auto header = image.AtRva(rva, kHeaderSize);
    if (!header) return std::nullopt;
    UnwindInfo info;
    const std::uint8_t first = header->ReadOr<std::uint8_t>(0, 0);
    info.version = first & 0x7;
    info.flags = first >> 3;
    info.prologSize = header->ReadOr<std::uint8_t>(1, 0);
    const std::uint8_t count = header->ReadOr<std::uint8_t>(2, 0);
    const std::uint8_t frame = header->ReadOr<std::uint8_t>(3, 0);
    info.frameRegister = frame & 0xF;
    info.frameOffset = frame >> 4;
    if (info.version != 1 && info.version != 2) return std::nullopt;

    // The slots are padded to an even count; a chained entry follows them.
    const std::uint32_t slotBytes = ((count + 1u) & ~1u) * kSlotSize;
    const std::uint32_t chainBytes = (info.flags & kUnwindChainInfo) ? sizeof(RuntimeFunction) : 0;
    const auto body = image.AtRva(std::uint64_t{rva} + kHeaderSize, slotBytes + chainBytes);
    if (!body) return std::nullopt;
    for (std::uint32_t slot = 0; slot < count;) {
        const std::uint8_t operation = body->ReadOr<std::uint8_t>(slot * kSlotSize + 1, 0) & 0xF;
        const std::uint8_t opInfo = body->ReadOr<std::uint8_t>(slot * kSlotSize + 1, 0) >> 4;
        const std::uint32_t slots = SlotsOf(operation, opInfo);
        if (slots == 0 || slot + slots > count) return std::nullopt;
        const auto own = body->Sub(slot * kSlotSize, slots * kSlotSize);
        info.codes.push_back({body->ReadOr<std::uint8_t>(slot * kSlotSize, 0), operation, opInfo,
                              OperandOf(operation, opInfo, *own)});
        slot += slots;
    }
    if (chainBytes != 0) info.chained = body->Read<RuntimeFunction>(slotBytes);
    return info;
}

UnwindTable UnwindTable::Of(const PeImage& image) {
    UnwindTable table;
    if (!image.Is64()) return table;
    const DataDirectory& directory = image.Directory(kExceptionDirectory);
    // A size that runs past the image is cut to what the image holds.
    const std::uint64_t inImage =
        directory.VirtualAddress < image.SizeOfImage() ? image.SizeOfImage() - directory.VirtualAddress : 0;
    const std::uint64_t count =
        std::min<std::uint64_t>({directory.Size, inImage, kMostFunctions * sizeof(RuntimeFunction)}) / sizeof(RuntimeFunction);
    if (directory.VirtualAddress == 0 || count == 0) return table;
    const auto bytes = image.AtRva(directory.VirtualAddress, count * sizeof(RuntimeFunction));
    if (!bytes) return table;
    table.entries_.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto entry = bytes->Read<RuntimeFunction>(i * sizeof(RuntimeFunction));
        if (!entry || entry->EndAddress <= entry->BeginAddress || entry->EndAddress > image.SizeOfImage()) continue;
        table.entries_.push_back(*entry);
    }
    // Linkers write the table sorted; a forged one is sorted here so that look-ups stay right.
    const auto byBegin = [](const RuntimeFunction& a, const RuntimeFunction& b) { return a.BeginAddress < b.BeginAddress; };
    if (!std::is_sorted(table.entries_.begin(), table.entries_.end(), byBegin))
        std::sort(table.entries_.begin(), table.entries_.end(), byBegin);
    return table;
}

const RuntimeFunction* UnwindTable::Find(std::uint32_t rva) const {
    auto after = std::upper_bound(entries_.begin(), entries_.end(), rva,
                                  [](std::uint32_t value, const RuntimeFunction& entry) { return value < entry.BeginAddress; });
    if (after == entries_.begin()) return nullptr;
    const RuntimeFunction& candidate = *std::prev(after);
    return rva < candidate.EndAddress ? &candidate : nullptr;
}

}  // namespace corvalent::pe
