// The 32-bit walk: the chain of saved frame pointers, each link's return
// address beside it.
#include "engine/stack_walk.h"

namespace corvalent {
namespace {

constexpr unsigned kEsp = 4;
constexpr unsigned kEbp = 5;
constexpr std::uint64_t kLow32 = 0xFFFFFFFFu;

// Whether the link above a link whose return address follows no call checks
// out: without it such a link is taken for no frame at all.
bool ChainGoesOn(std::uint64_t saved, std::uint64_t link, const StackCopy& stack, CodeOracle& code) {
    if (saved <= link) return false;
    const auto next = stack.Read(saved + 4, 4);
    return next && *next != 0 && code.Classify(*next) == ReturnSite::AfterCall;
}

}  // namespace

StackTrace WalkStack32(const ThreadRegisters& registers, const StackCopy& stack, CodeOracle& code,
                       const WalkLimits& limits) {
    StackTrace trace;
    const std::uint64_t eip = registers.instruction & kLow32;
    const std::uint64_t esp = registers.general[kEsp] & kLow32;
    trace.frames.push_back({eip, esp, FrameSource::Registers});
    if (StandsOnReturn(eip, code)) {
        const auto top = stack.Read(esp, 4);
        if (top && *top != 0 && code.Classify(*top) == ReturnSite::AfterCall)
            trace.frames.push_back({*top, esp + 4, FrameSource::Leaf});
    }
    // Code compiled without frame pointers keeps anything in the frame
    // register: a pointer to a local, whose neighbours may look like a link,
    // and a framed function it calls saves that value as its link. So a link
    // whose return address follows no call is a frame of the chain only when
    // the frame pointer that led to it belongs to code known to keep frame
    // pointers, the system's own: the link below returns after a call into a
    // system module or, for the frame register itself, the thread waits on a
    // system call stub whose caller, on top, is system code.
    bool framePointerKept = trace.frames.size() == 2 && code.InSystemModule(trace.frames[1].instruction);
    std::uint64_t link = registers.general[kEbp] & kLow32;
    std::uint64_t floor = esp;  // each link lies above the frames found before it
    for (;;) {
        if (trace.frames.size() >= limits.frames) {
            trace.end = WalkEnd::FrameLimit;
            return trace;
        }
        const auto saved = link >= floor && link % 4 == 0 ? stack.Read(link, 4) : std::nullopt;
        const auto returnAddress = saved ? stack.Read(link + 4, 4) : std::nullopt;
        if (!returnAddress) {
            trace.end = WalkEnd::Lost;
            return trace;
        }
        if (*returnAddress == 0) {
            trace.end = WalkEnd::Bottom;
            return trace;
        }
        const bool afterCall = code.Classify(*returnAddress) == ReturnSite::AfterCall;
        if (!afterCall && !ChainGoesOn(*saved, link, stack, code)) {
            trace.end = WalkEnd::Lost;
            return trace;
        }
        const bool sound = afterCall || framePointerKept;
        trace.frames.push_back({*returnAddress, link + 8, sound ? FrameSource::FrameChain : FrameSource::LooseLink});
        framePointerKept = afterCall && code.InSystemModule(*returnAddress);
        if (*saved == 0) {
            trace.end = WalkEnd::Bottom;  // the thread's first frame saved no frame pointer
            return trace;
        }
        floor = link + 8;
        link = *saved;
    }
}

}  // namespace corvalent
