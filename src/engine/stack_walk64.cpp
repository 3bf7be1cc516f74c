// The 64-bit walk: each frame undone by its function's unwind data, as the
// system's own unwinder does it.
#include <array>

#include "engine/stack_walk.h"

namespace corvalent {
namespace {

constexpr unsigned kRsp = 4;
constexpr unsigned kMostChainedEntries = 32;  // a chain longer than this loops
constexpr unsigned kMostEpilogSteps = 32;

struct Registers {
    std::uint64_t rip = 0;
    std::array<std::uint64_t, 16> r{};
    std::uint16_t known = 0xFFFF;  // registers whose value is the thread's own in this frame

    std::uint64_t& Rsp() { return r[kRsp]; }
    bool Known(unsigned index) const { return (known >> index) & 1; }
    void Set(unsigned index, std::uint64_t value) {
        r[index] = value;
        known = static_cast<std::uint16_t>(known | (1u << index));
    }
};

// Pops a return address into rip; false when the copy does not hold it.
bool PopReturn(Registers& regs, const StackCopy& stack) {
    const auto value = stack.Read(regs.Rsp(), 8);
    if (!value) return false;
    regs.rip = *value;
    regs.Rsp() += 8;
    return true;
}

// When the code at rip is the rest of an epilog (an optional stack
// adjustment, pops, a return), runs it: the prolog's codes would no longer
// describe the stack. Only the frame the thread stopped in can stand there.
bool RunEpilog(Registers& regs, const CleanCode& code, const pe::RuntimeFunction& function, const StackCopy& stack) {
    const pe::ByteView bytes = code.image->Bytes();
    std::uint64_t at = regs.rip - code.base;
    const auto byte = [&](std::uint64_t offset) { return bytes.ReadOr<std::uint8_t>(at + offset, 0); };
    Registers after = regs;
    const std::uint8_t rex = byte(0);
    if ((rex & 0xF8) == 0x48) {
        const std::uint8_t modrm = byte(2);
        if (byte(1) == 0x81 && rex == 0x48 && modrm == 0xC4) {  // add rsp, imm32
            after.Rsp() += static_cast<std::int32_t>(bytes.ReadOr<std::uint32_t>(at + 3, 0));
            at += 7;
        } else if (byte(1) == 0x83 && rex == 0x48 && modrm == 0xC4) {  // add rsp, imm8
            after.Rsp() += static_cast<std::int8_t>(byte(3));
            at += 4;
        } else if (byte(1) == 0x8D && (rex & 0x06) == 0 && ((modrm >> 3) & 7) == kRsp && (modrm & 7) != 4 &&
                   (modrm >> 6) != 0 && (modrm >> 6) != 3) {  // lea rsp, [reg + disp]
            const unsigned base = (modrm & 7) + (rex & 1) * 8;
            if (!regs.Known(base)) return false;
            const bool wide = (modrm >> 6) == 2;
            const std::int64_t displacement = wide ? static_cast<std::int32_t>(bytes.ReadOr<std::uint32_t>(at + 3, 0))
                                                   : static_cast<std::int8_t>(byte(3));
            after.Rsp() = regs.r[base] + displacement;
            at += wide ? 7 : 4;
        }
    }
    for (unsigned step = 0; step < kMostEpilogSteps; ++step) {
        std::uint8_t prefix = 0;
        if ((byte(0) & 0xF0) == 0x40) {
            prefix = byte(0);
            ++at;
        }
        const std::uint8_t opcode = byte(0);
        if (opcode >= 0x58 && opcode <= 0x5F) {  // pop reg
            const auto value = stack.Read(after.Rsp(), 8);
            if (!value) return false;
            after.Set(opcode - 0x58u + (prefix & 1u) * 8, *value);
            after.Rsp() += 8;
            ++at;
        } else if (opcode == 0xEB || opcode == 0xE9) {  // a jump to the rest of the epilog inside the function
            const bool near = opcode == 0xEB;
            const std::int64_t distance = near ? static_cast<std::int8_t>(byte(1))
                                               : static_cast<std::int32_t>(bytes.ReadOr<std::uint32_t>(at + 1, 0));
            at += (near ? 2 : 5) + distance;
            if (at < function.BeginAddress || at >= function.EndAddress) return false;
        } else if (opcode == 0xC3 || opcode == 0xC2 || (opcode == 0xF3 && byte(1) == 0xC3)) {
            const std::uint64_t released = opcode == 0xC2 ? bytes.ReadOr<std::uint16_t>(at + 1, 0) : 0;
            if (!PopReturn(after, stack)) return false;
            after.Rsp() += released;
            regs = after;
            return true;
        } else {
            return false;
        }
    }
    return false;
}

enum class Undone { Done, MachineFrame, Failed };

// Undoes one unwind information's codes that have run at `prologOffset`.
Undone UndoCodes(Registers& regs, const pe::UnwindInfo& info, std::uint32_t prologOffset, const StackCopy& stack) {
    std::uint64_t frame = regs.Rsp();
    if (info.frameRegister != 0) {
        for (const pe::UnwindCode& code : info.codes) {
            if (code.operation != pe::kSetFramePointer || prologOffset < code.prologOffset) continue;
            // The frame register's value in this frame is needed; a guess would send the walk astray.
            if (!regs.Known(info.frameRegister)) return Undone::Failed;
            frame = regs.r[info.frameRegister] - info.frameOffset * 16u;
        }
    }
    for (const pe::UnwindCode& code : info.codes) {
        if (prologOffset < code.prologOffset) continue;  // not run yet
        switch (code.operation) {
        case pe::kPushNonVolatile: {
            const auto value = stack.Read(regs.Rsp(), 8);
            if (!value) return Undone::Failed;
            regs.Set(code.info, *value);
            regs.Rsp() += 8;
            break;
        }
        case pe::kAllocateLarge:
        case pe::kAllocateSmall: regs.Rsp() += code.operand; break;
        case pe::kSetFramePointer: regs.Rsp() = frame; break;
        case pe::kSaveNonVolatile:
        case pe::kSaveNonVolatileFar: {
            const auto value = stack.Read(frame + code.operand, 8);
            if (!value) return Undone::Failed;
            regs.Set(code.info, *value);
            break;
        }
        case pe::kPushMachineFrame: {
            const std::uint64_t at = regs.Rsp() + (code.info != 0 ? 8 : 0);  // past the error code
            const auto rip = stack.Read(at, 8);
            const auto rsp = stack.Read(at + 24, 8);
            if (!rip || !rsp) return Undone::Failed;
            regs.rip = *rip;
            regs.Rsp() = *rsp;
            return Undone::MachineFrame;
        }
        default: break;  // saved vector registers, epilog descriptions: nothing a walk needs
        }
    }
    return Undone::Done;
}

// The caller's registers by the unwind data of the function holding rip;
// nothing when the data cannot be applied.
std::optional<FrameSource> UnwindFunction(Registers& regs, const CleanCode& code, const pe::RuntimeFunction& entry,
                                          const StackCopy& stack, bool innermost) {
    const auto rva = static_cast<std::uint32_t>(regs.rip - code.base);
    Registers caller = regs;
    pe::RuntimeFunction function = entry;
    for (unsigned depth = 0; depth < kMostChainedEntries; ++depth) {
        const auto info = pe::ReadUnwindInfo(*code.image, function.UnwindData);
        if (!info) return std::nullopt;
        // Unsigned: for a chained entry the offset is beyond any prolog, and every code applies.
        const std::uint32_t prologOffset = rva - function.BeginAddress;
        const bool inProlog = depth == 0 && prologOffset < info->prologSize;
        if (depth == 0 && innermost && !inProlog && !info->codes.empty() && RunEpilog(caller, code, function, stack)) {
            regs = caller;
            return FrameSource::UnwindData;
        }
        switch (UndoCodes(caller, *info, inProlog ? prologOffset : UINT32_MAX, stack)) {
        case Undone::Failed: return std::nullopt;
        case Undone::MachineFrame: regs = caller; return FrameSource::MachineFrame;
        case Undone::Done: break;
        }
        if ((info->flags & pe::kUnwindChainInfo) == 0 || !info->chained) {
            if (!PopReturn(caller, stack)) return std::nullopt;
            regs = caller;
            return FrameSource::UnwindData;
        }
        function = *info->chained;
    }
    return std::nullopt;
}

// Code without unwind data that no image backs: its return address is on top
// of the stack when it is a leaf, else the first value up the stack that
// follows a call. Registers it may have changed are no longer known.
std::optional<FrameSource> ScanForCaller(Registers& regs, const StackCopy& stack, CodeOracle& code,
                                         const WalkLimits& limits) {
    const std::uint64_t top = regs.Rsp();
    for (std::uint64_t slot = top; slot - top < limits.scanBytes; slot += 8) {
        const auto value = stack.Read(slot, 8);
        if (!value) return std::nullopt;
        if (*value == 0 || code.Classify(*value) != ReturnSite::AfterCall) continue;
        regs.rip = *value;
        regs.Rsp() = slot + 8;
        regs.known = 1u << kRsp;
        return slot == top ? FrameSource::Leaf : FrameSource::StackScan;
    }
    return std::nullopt;
}

}  // namespace

StackTrace WalkStack64(const ThreadRegisters& registers, const StackCopy& stack, CodeOracle& code,
                       const WalkLimits& limits) {
    StackTrace trace;
    Registers regs;
    regs.rip = registers.instruction;
    regs.r = registers.general;
    trace.frames.push_back({regs.rip, regs.Rsp(), FrameSource::Registers});
    for (;;) {
        if (trace.frames.size() >= limits.frames) {
            trace.end = WalkEnd::FrameLimit;
            return trace;
        }
        const std::uint64_t before = regs.Rsp();
        const bool innermost = trace.frames.size() == 1;
        // A return address may follow a call that ends its function: the call belongs to the byte before it.
        const std::uint64_t lookup = innermost ? regs.rip : regs.rip - 1;
        std::optional<FrameSource> source;
        if (const CleanCode* clean = code.CleanCodeAt(lookup); clean != nullptr && clean->unwind->Count() != 0) {
            const pe::RuntimeFunction* entry = clean->unwind->Find(static_cast<std::uint32_t>(lookup - clean->base));
            if (entry == nullptr) {
                if (PopReturn(regs, stack)) source = FrameSource::Leaf;  // a leaf function, which moves nothing
            } else {
                source = UnwindFunction(regs, *clean, *entry, stack, innermost);
                // Data that cannot be applied (a frame register lost to an earlier scan): scan instead.
                if (!source) source = ScanForCaller(regs, stack, code, limits);
            }
        } else {
            source = ScanForCaller(regs, stack, code, limits);
        }
        if (!source) {
            trace.end = WalkEnd::Lost;
            return trace;
        }
        if (regs.rip == 0) {
            trace.end = WalkEnd::Bottom;
            return trace;
        }
        // Each caller's frame lies above its callee's; anything else is a loop or a forged stack.
        if (regs.Rsp() <= before) {
            trace.end = WalkEnd::Lost;
            return trace;
        }
        trace.frames.push_back({regs.rip, regs.Rsp(), *source});
    }
}

}  // namespace corvalent
