// The 32-bit walk: the chain of saved frame pointers, each link's return
// address beside it.
#include "engine/stack_walk.h"

namespace corvalent {
namespace {

constexpr unsigned kEsp = 4;
constexpr unsigned kEbp = 5;
constexpr std::uint64_t kLow32 = 0xFFFFFFFFu;

// A link whose return address does not follow a call is taken only when the
// link above it does: code compiled without frame pointers leaves other
// values in the frame register, and they must not read as frames.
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
        if (code.Classify(*returnAddress) != ReturnSite::AfterCall && !ChainGoesOn(*saved, link, stack, code)) {
            trace.end = WalkEnd::Lost;
            return trace;
        }
        trace.frames.push_back({*returnAddress, link + 8, FrameSource::FrameChain});
        if (*saved == 0) {
            trace.end = WalkEnd::Bottom;  // the thread's first frame saved no frame pointer
            return trace;
        }
        floor = link + 8;
        link = *saved;
    }
}

}  // namespace corvalent
