#include "engine/module_scan.h"

#include <algorithm>

namespace corvalent {
namespace {

// Where the copy of the listed module holding [address, address + size)
// has those bytes (the scanned module's own, most often, asked first);
// nothing when no copy holds them all, or a part of them was left out (not
// read, as no scanner needed it).
std::optional<std::span<const std::uint8_t>> CopiedBytes(const ModuleScan& scan, std::uint64_t address,
                                                         std::uint64_t size, bool& unreadable) {
    unreadable = false;
    const bool own = address >= scan.module.Base && address - scan.module.Base < scan.module.Size;
    const TModule* holder = own ? &scan.module : scan.process.Modules.FindByAddress(address);
    if (holder == nullptr || !holder->MemCopy) return std::nullopt;
    const std::span<const std::uint8_t> copy = holder->MemCopy->Bytes();
    const std::uint64_t offset = address - holder->Base;
    if (offset > copy.size() || copy.size() - offset < size) return std::nullopt;
    bool leftOut = false;
    for (const UnreadRange& range : holder->Unread) {
        if (offset >= range.offset + range.size || offset + size <= range.offset) continue;
        if (!range.LeftOut()) unreadable = true;
        leftOut = true;
    }
    if (leftOut) return std::nullopt;
    return copy.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

}  // namespace

TGapReason GapReasonOf(UnreadCause cause) {
    switch (cause) {
    case UnreadCause::NotCommitted: return grNotCommitted;
    case UnreadCause::NoAccess: return grNoAccess;
    case UnreadCause::Guarded: return grGuarded;
    default: return grReadFailed;
    }
}

const pe::SectionHeader* SectionHolding(const pe::PeImage& headers, std::uint64_t rva) {
    for (const pe::SectionHeader& section : headers.Sections())
        if (rva >= section.VirtualAddress && rva - section.VirtualAddress < std::max(section.VirtualSize, section.SizeOfRawData))
            return &section;
    return nullptr;
}

std::optional<std::uint64_t> ModuleScan::ReadCell(std::uint64_t address, std::uint32_t width) const {
    bool unreadable = false;
    if (const auto bytes = CopiedBytes(*this, address, width, unreadable)) return ReadPointer(*bytes, 0, width);
    if (unreadable) return std::nullopt;
    return target.ReadCell(address, width);
}

bool ModuleScan::ReadBytes(std::uint64_t address, std::span<std::uint8_t> out) const {
    bool unreadable = false;
    if (const auto bytes = CopiedBytes(*this, address, out.size(), unreadable)) {
        std::copy(bytes->begin(), bytes->end(), out.begin());
        return true;
    }
    return !unreadable && target.ReadBytes(address, out);
}

// The gap is recorded for the pages of the range, once.
void ModuleScan::NoteUnread(std::uint64_t address, std::uint64_t size) const {
    bool unreadable = false;
    CopiedBytes(*this, address, size, unreadable);
    if (unreadable) return;  // the module's reading recorded it
    const std::uint64_t start = address & ~(TargetPointerReader::kPageSize - 1);
    const std::uint64_t end = (address + size + TargetPointerReader::kPageSize - 1) & ~(TargetPointerReader::kPageSize - 1);
    for (const TCoverageGap& gap : process.Coverage) {
        const std::uint64_t gapStart = module.Base + gap.Rva;
        if (gap.Module == &module && gap.Size != 0 && gapStart <= start && end - gapStart <= gap.Size) return;
    }
    const auto cause = target.Refusal(address).value_or(UnreadCause::ReadFailed);
    process.Coverage.Add({&module, start - module.Base, end - start, GapReasonOf(cause), 0});
}

}  // namespace corvalent
