#pragma once
// What every scanner of one module works on: the process, the module, the
// copy of the module's bytes from the target and its relocated clean image.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "discovery/environment.h"
#include "discovery/process.h"
#include "disasm/disassembler.h"
#include "pe/pe_image.h"
#include "target/pointer_reader.h"

namespace corvalent {

struct ModuleScan {
    TProcess& process;
    TModule& module;
    Environment& environment;
    std::span<const std::uint8_t> clean;  // the relocated clean image
    std::span<const std::uint8_t> copy;   // the module's bytes in the target
    const pe::PeImage& headers;           // of the clean image
    const disasm::Disassembler& disassembler;
    TargetPointerReader& target;  // the live target, for what lies outside the module's copy
    std::span<const std::uint64_t> loaderFilledSlots;  // sorted RVAs of slots the loader writes (see loader_slots.h)
    const ApiSetMap* apiSets = nullptr;                // the system's map, which binds contract names

    bool Is64() const { return headers.Is64(); }
    std::uint32_t PointerSize() const { return headers.PointerSize(); }
    disasm::CodeMode Mode() const { return Is64() ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32; }
    // A cell of the target (1 to 8 bytes): from this scan's copy of the
    // listed module holding it (the scan's own snapshot, and no round trip),
    // else read from the target. Nothing for a cell on a page the copy could
    // not read: a guarded or no-access page is not touched.
    std::optional<std::uint64_t> ReadCell(std::uint64_t address, std::uint32_t width) const;
    // Any number of bytes, by the same rules; false when they cannot be read.
    bool ReadBytes(std::uint64_t address, std::span<std::uint8_t> out) const;
    // Records the pages of a range of the target that could not be read for
    // a judgement as a gap of the scan, unless a gap already holds them.
    void NoteUnread(std::uint64_t address, std::uint64_t size) const;
    // Adds a finding to the process's hook list.
    void Report(std::unique_ptr<THook> hook) const { process.Hooks->Add(std::move(hook)); }
    std::unique_ptr<THook> NewHook(THookKind kind) const {
        auto hook = std::make_unique<THook>();
        hook->Process = &process;
        hook->Module = &module;
        hook->Kind = kind;
        return hook;
    }
};

// The gap reason of a range a read could not take.
TGapReason GapReasonOf(UnreadCause cause);

// The section whose mapped extent (the larger of its virtual and raw sizes) holds the RVA; nothing outside every section.
const pe::SectionHeader* SectionHolding(const pe::PeImage& headers, std::uint64_t rva);
// Whether the image maps the section executable (whatever else its flags say, code to compare).
inline bool IsCodeSection(const pe::SectionHeader& section) {
    return (section.Characteristics & (pe::kSectionCode | pe::kSectionExecute)) != 0;
}

// A value of a local buffer (up to 8 bytes: a pointer or a cell, little-endian);
// nothing where it does not lie inside. Inline: the scanners read millions.
inline std::optional<std::uint64_t> ReadPointer(std::span<const std::uint8_t> buffer, std::uint64_t offset,
                                                std::uint32_t size) {
    if (size > 8 || offset > buffer.size() || buffer.size() - offset < size) return std::nullopt;
    std::uint64_t value = 0;
    if (size == 4) {
        std::uint32_t narrow = 0;
        std::memcpy(&narrow, buffer.data() + offset, 4);
        value = narrow;
    } else if (size == 8) {
        std::memcpy(&value, buffer.data() + offset, 8);
    } else {
        std::memcpy(&value, buffer.data() + offset, size);
    }
    return value;
}

}  // namespace corvalent
