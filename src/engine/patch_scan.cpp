#include "engine/patch_scan.h"

#include <algorithm>
#include <cstring>

#include "core/activity.h"
#include "core/format.h"
#include "core/options.h"
#include "disasm/length_decoder.h"
#include "engine/detour_forms.h"

namespace corvalent {
namespace {

constexpr std::uint32_t kMaxContext = 80;
constexpr std::uint32_t kMaxInstruction = 15;
constexpr std::size_t kProgressStep = 0x4000;

// The first position in [from, to) where the buffers differ, or `to`.
std::size_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to) {
    std::size_t at = from;
    while (to - at >= 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + at, 8);
        std::memcpy(&y, b + at, 8);
        if (x != y) break;
        at += 8;
    }
    while (at < to && a[at] == b[at]) ++at;
    return at;
}

// The first position in [from, to) where the buffers agree, or `to`.
std::size_t FirstEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to) {
    std::size_t at = from;
    while (at < to && a[at] != b[at]) ++at;
    return at;
}

std::span<const std::uint8_t> InstructionBytes(std::span<const std::uint8_t> buffer, std::uint64_t offset) {
    if (offset >= buffer.size()) return {};
    return buffer.subspan(static_cast<std::size_t>(offset),
                          std::min<std::size_t>(kMaxInstruction, buffer.size() - static_cast<std::size_t>(offset)));
}

// The relative operand of a decoded instruction, sign-extended.
std::int64_t RelativeOperand(const disasm::DecodedInstruction& instruction) {
    if (instruction.flags & disasm::F_IMM8) return static_cast<std::int8_t>(instruction.imm);
    if (instruction.flags & disasm::F_IMM16) return static_cast<std::int16_t>(instruction.imm);
    return static_cast<std::int32_t>(instruction.imm);
}

// Decodes from `contextRva` until reaching `back`; the start of the
// instruction that holds the byte at `back`, as decoded from this buffer.
std::uint32_t SynchronisedStart(std::span<const std::uint8_t> buffer, std::uint64_t contextRva, std::uint32_t back,
                                disasm::CodeMode mode) {
    std::uint32_t position = 0;
    std::uint32_t last = 0;
    while (position < back) {
        disasm::DecodedInstruction instruction;
        std::uint32_t length = disasm::Decode(InstructionBytes(buffer, contextRva + position), mode, instruction);
        if (length == 0) length = 1;
        last = length;
        position += length;
    }
    return position > back ? position - last : position;
}

std::string HexBytes(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::size_t count) {
    std::string text;
    for (std::size_t k = 0; k < count && offset + k < buffer.size(); ++k) text += Format("%.2x ", buffer[offset + k]);
    return text;
}

// A jump that lands on relay stubs leads on to the payload behind them.
void FollowToPayload(THook& hook, const ModuleScan& scan) {
    const RelayChain chain = FollowRelays(scan.target, hook.Destination, scan.Is64());
    hook.Destination = chain.destination;
    hook.InfoText = DescribeRelays(chain);
    hook.Relays = chain.relays;
}

// The absolute forms of hook libraries; false for other code.
bool ClassifyAbsoluteDetour(THook& hook, const ModuleScan& scan) {
    constexpr std::size_t kWindow = 20;
    if (hook.Rva >= scan.copy.size()) return false;
    const auto code = scan.copy.subspan(static_cast<std::size_t>(hook.Rva),
                                        std::min<std::size_t>(kWindow, scan.copy.size() - static_cast<std::size_t>(hook.Rva)));
    const auto form = RecognizeAbsoluteDetour(code, scan.module.Base + hook.Rva, scan.Is64());
    if (!form) return false;
    if (form->length > hook.Size) hook.Size = form->length;
    hook.Destination = DetourDestination(*form, scan.target, scan.Is64()).value_or(0);
    if (form->pushRet) {
        hook.TypeText = hook.Size <= form->length ? Format("Inline - PushRet [%d Bytes]", hook.Size)
                                                  : Format("Inline - PushRet + MORE [%d Bytes]", hook.Size);
    } else {
        if (hook.Destination != 0) FollowToPayload(hook, scan);
        hook.TypeText = Format("Inline - Detour %s[%d Bytes]", hook.Size > form->length ? "+ MORE " : "", hook.Size);
    }
    DisassembleBoth(hook, scan, hook.Rva);
    return true;
}

// Widens what undoing the finding writes back to reach `endRva`.
void RestoreThrough(THook& hook, const ModuleScan& scan, std::uint64_t endRva) {
    const std::uint64_t restoreRva = hook.RestoreAddress - scan.module.Base;
    if (endRva <= restoreRva + hook.RestoreSize || endRva > scan.clean.size()) return;
    const auto whole = scan.clean.subspan(restoreRva, endRva - restoreRva);
    hook.RestoreBytes.assign(whole.begin(), whole.end());
    hook.RestoreSize = hook.RestoreBytes.size();
}

// Reports one run; returns the RVA where the finding's bytes end.
std::uint64_t Emit(const ModuleScan& scan, std::uint32_t rangeRva, std::size_t start, std::size_t length,
                   std::size_t closeOffset) {
    TModule& module = scan.module;
    ++module.ChangedRuns;
    module.ChangedBytes += length;
    auto hook = scan.NewHook(hkPatch);
    hook->Size = length;
    scan.environment.database.LoadExports(module, scan.environment.system);
    hook->Rva = rangeRva + start;
    hook->Address = module.Base + hook->Rva;
    hook->RestoreAddress = hook->Address;
    hook->RestoreSize = length;
    const auto cleanRun = scan.clean.subspan(rangeRva + start, length);
    hook->RestoreBytes.assign(cleanRun.begin(), cleanRun.end());

    const pe::TReloc* reloc = module.Relocations ? module.Relocations->Find(hook->Address) : nullptr;
    if (reloc != nullptr) {
        hook->Kind = hkRelocation;
        hook->Rva = reloc->Rva;
        hook->Size = reloc->Width;
        hook->OldValue = ReadPointer(scan.clean, reloc->Rva, reloc->Width).value_or(0);
        hook->NewValue = ReadPointer(scan.copy, reloc->Rva, reloc->Width).value_or(0);
        hook->TypeText = module.Contains(hook->NewValue) ? "Relocation - Local" : "Relocation - Intermodular";
        // Undoing it writes back the whole relocated value (later runs inside
        // the field add nothing to the list) and the rest of the run.
        const std::uint64_t restoreEnd = std::max<std::uint64_t>(reloc->Rva + reloc->Width, rangeRva + start + length);
        if (restoreEnd <= scan.clean.size()) {
            const auto clean = scan.clean.subspan(reloc->Rva, restoreEnd - reloc->Rva);
            hook->RestoreAddress = module.Base + reloc->Rva;
            hook->RestoreSize = clean.size();
            hook->RestoreBytes.assign(clean.begin(), clean.end());
        }
    } else {
        // Up to 80 bytes of context before the run, never before the module's first byte.
        const std::uint32_t back =
            static_cast<std::uint32_t>(std::min<std::size_t>({kMaxContext, closeOffset, rangeRva + start}));
        hook->Rva = rangeRva + start - back;
        ClassifyPatch(*hook, scan, hook->Rva, back);
        // In 64-bit code the finding takes in the runs inside its instruction
        // (see PatchScan); undoing it restores all of their bytes.
        if (scan.Is64()) RestoreThrough(*hook, scan, hook->Rva + hook->Size);
    }
    hook->Address = module.Base + hook->Rva;
    // A later changed run whose finding lands on one already reported (the
    // instruction or the relocated field both runs touch) is part of it:
    // undoing that finding must restore this run's bytes too.
    THook* earlier = scan.process.Hooks->FindCodeAt(hook->Address);
    if (earlier != nullptr && earlier->Module == &module) {
        const std::uint64_t restoreEnd = hook->RestoreAddress - module.Base + hook->RestoreSize;
        RestoreThrough(*earlier, scan, restoreEnd);
        return std::max(earlier->Rva + earlier->Size, restoreEnd);
    }
    if (DiscardMod && static_cast<std::uint32_t>(hook->Size) > static_cast<std::uint32_t>(PatchVal)) module.HugePatch = true;
    const std::uint64_t end = hook->Rva + hook->Size;
    scan.Report(std::move(hook));
    return end;
}

}  // namespace

void DisassembleBoth(THook& hook, const ModuleScan& scan, std::uint64_t rva) {
    const std::uint64_t address = scan.module.Base + rva;
    hook.NewText = scan.disassembler.Text(InstructionBytes(scan.copy, rva), address);
    hook.OrigText = scan.disassembler.Text(InstructionBytes(scan.clean, rva), address);
}

void ClassifyPatch(THook& hook, const ModuleScan& scan, std::uint64_t contextRva, std::uint32_t back) {
    const disasm::CodeMode mode = scan.Mode();
    const std::uint32_t p = SynchronisedStart(scan.copy, contextRva, back, mode);
    const std::uint32_t q = SynchronisedStart(scan.clean, contextRva, back, mode);
    const std::uint64_t runRva = contextRva + back;
    hook.Rva = contextRva + p;
    if (p != q) {
        // The two buffers disagree on where instructions start: show bytes.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(15, hook.Size)) + 1;
        hook.OrigText = HexBytes(scan.clean, runRva, count);
        hook.NewText = HexBytes(scan.copy, runRva, count);
        hook.TypeText = Format("Custom Patch [%d Bytes]", hook.Size);
        return;
    }

    if (ClassifyAbsoluteDetour(hook, scan)) return;

    disasm::DecodedInstruction instruction;
    disasm::Decode(InstructionBytes(scan.copy, hook.Rva), mode, instruction);
    if (instruction.len > hook.Size) hook.Size = instruction.len;
    const std::string more = hook.Size > instruction.len ? "+ MORE " : "";

    if (instruction.opcode == 0xCC && instruction.len != 0) {
        hook.TypeText = "Inline - INT 3 ";
        DisassembleBoth(hook, scan, runRva);
        return;
    }
    if (instruction.opcode == 0x68 && instruction.len != 0) {
        hook.Destination = static_cast<std::uint32_t>(instruction.imm);
        disasm::DecodedInstruction next;
        disasm::Decode(InstructionBytes(scan.copy, hook.Rva + instruction.len), mode, next);
        if (next.opcode == 0xC3 && next.len != 0) {
            hook.TypeText = hook.Size <= 6 ? Format("Inline - PushRet [%d Bytes]", hook.Size)
                                           : Format("Inline - PushRet + MORE [%d Bytes]", hook.Size);
            DisassembleBoth(hook, scan, runRva);
            return;
        }
        hook.Destination = 0;
    }
    if (instruction.flags & disasm::F_RELATIVE) {
        hook.Destination = scan.module.Base + hook.Rva + instruction.len + RelativeOperand(instruction);
        if (instruction.opcode == 0xE9 || instruction.opcode == 0xE8) FollowToPayload(hook, scan);
        hook.TypeText = instruction.opcode == 0xE9 ? Format("Inline - Detour %s[%d Bytes]", more, hook.Size)
                                                   : Format("Inline - Relative %s[%d Bytes]", more, hook.Size);
        DisassembleBoth(hook, scan, hook.Rva);
        return;
    }
    const std::uint8_t first = runRva < scan.copy.size() ? scan.copy[runRva] : 0;
    if (first == 0xE9 || first == 0xE8) {
        disasm::DecodedInstruction jump;
        disasm::Decode(InstructionBytes(scan.copy, runRva), mode, jump);
        hook.Destination = scan.module.Base + runRva + jump.len + RelativeOperand(jump);
        if (scan.process.Modules.FindByAddress(hook.Destination) != nullptr) {
            const std::string jumpMore = hook.Size > jump.len ? "+ MORE " : "";
            hook.TypeText = first == 0xE9 ? Format("Inline - Detour %s[%d Bytes]", jumpMore, hook.Size)
                                          : Format("Inline - Relative %s[%d Bytes]", jumpMore, hook.Size);
        }
        DisassembleBoth(hook, scan, runRva);
        return;
    }
    hook.TypeText = Format("Custom Patch [%d Bytes]", hook.Size);
    DisassembleBoth(hook, scan, hook.Rva);
}

void ReportHugePatch(const ModuleScan& scan) {
    const TModule& module = scan.module;
    auto hook = scan.NewHook(hkHugePatch);
    hook->Address = module.Base;
    hook->Size = module.ChangedBytes;
    hook->TypeText = Format("Huge Patch [%d Bytes in %d Runs]", module.ChangedBytes, module.ChangedRuns);
    hook->InfoText = Format("A run over %d bytes: its patch and relocation findings are discarded (Packed DLL?)", PatchVal);
    hook->ObjectText = Format("[%d] %s!", scan.process.Pid, scan.process.Name) + module.Name;
    scan.Report(std::move(hook));
    scan.process.Coverage.Add({&module, 0, 0, grHugePatch});
}

void PatchScan(const ModuleScan& scan, std::uint32_t rangeRva, std::uint32_t length) {
    const std::size_t available = std::min(scan.clean.size(), scan.copy.size());
    if (rangeRva >= available) return;
    const std::size_t end = std::min<std::size_t>(length, available - rangeRva);
    const std::uint8_t* clean = scan.clean.data() + rangeRva;
    const std::uint8_t* copy = scan.copy.data() + rangeRva;

    Progress().SetRange(end, ProgressColor::Navy);
    std::size_t at = 0;
    while (at < end) {
        const std::size_t windowEnd = std::min(end, (at / kProgressStep + 1) * kProgressStep);
        at = FirstDifference(clean, copy, at, windowEnd);
        if (at == windowEnd) {
            Progress().SetPosition(at);
            continue;
        }
        const std::size_t start = at;
        at = FirstEqual(clean, copy, start, end);
        // The 4-byte step of the comparison at which the run closed.
        const std::size_t closeOffset = (at < end ? at : end - 1) & ~std::size_t{3};
        const std::uint64_t findingEnd = Emit(scan, rangeRva, start, at - start, closeOffset);
        // In 64-bit code a hook's absolute address may hold bytes equal to the
        // clean ones; runs inside the reported instruction belong to it.
        if (scan.Is64() && findingEnd > rangeRva + at) at = std::min<std::size_t>(end, findingEnd - rangeRva);
    }
    Progress().SetPosition(0);
}

}  // namespace corvalent
