#pragma once
// Walks a stopped thread's call stack over a copy of its stack. 64-bit code
// is unwound with the unwind data of the clean image that holds it; code
// without unwind data is a leaf (its return address on top of the stack) or,
// where no image backs it, its caller is found by scanning the stack for a
// value that follows a call instruction. 32-bit code is walked by its frame
// chain, each link checked against what a return address looks like. The walk
// reads nothing but the copy (so it never touches a guarded page) and is
// bounded in frames and in the bytes a scan may cover.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pe/pe_image.h"
#include "pe/unwind_info.h"
#include "target/target_access.h"

namespace corvalent {

// A copy of the stack from the stack pointer up, as it stood while the
// thread was stopped.
struct StackCopy {
    std::uint64_t base = 0;  // address of its first byte
    std::span<const std::uint8_t> bytes;

    // The little-endian value of `width` bytes (4 or 8) at the address, when the copy holds them.
    std::optional<std::uint64_t> Read(std::uint64_t address, std::uint32_t width) const;
};

// An image's code as its clean file lays it out, with its unwind data.
struct CleanCode {
    std::uint64_t base = 0;  // where the target loaded it
    const pe::PeImage* image = nullptr;
    const pe::UnwindTable* unwind = nullptr;
};

// What a value is as a return address.
enum class ReturnSite : std::uint8_t {
    NotCode,          // not in executable memory (or in no memory at all)
    CodeWithoutCall,  // in executable memory, but no call instruction ends right before it
    AfterCall,        // right after a call instruction in executable memory
};

// What the walk asks about the target's code.
class CodeOracle {
public:
    virtual ~CodeOracle() = default;
    // The image holding the address, when its clean file could be laid out; nothing elsewhere.
    virtual const CleanCode* CleanCodeAt(std::uint64_t address) = 0;
    virtual ReturnSite Classify(std::uint64_t address) = 0;
    // Whether the address lies in a module from the system directories: code
    // the system builds with frame pointers, so that its frame register holds
    // its frame.
    virtual bool InSystemModule(std::uint64_t address) = 0;
};

enum class FrameSource : std::uint8_t {
    Registers,     // the thread's instruction pointer
    UnwindData,    // the caller, by the function's unwind data
    Leaf,          // the caller of code that keeps its return address on top of the stack
    MachineFrame,  // the frame an interrupt or exception pushed
    StackScan,     // the first value up the stack that follows a call (code without unwind data)
    FrameChain,    // 32-bit: the return address beside a saved frame pointer, checked by its call or by its neighbours
    LooseLink,     // 32-bit: a link whose return address follows no call, reached through a frame register
                   // of code not known to keep frame pointers (it may hold anything): no evidence of its own
};

struct StackFrame {
    std::uint64_t instruction = 0;  // frame 0: where the thread stands; then each return address
    std::uint64_t stack = 0;        // the stack pointer in that frame
    FrameSource source = FrameSource::Registers;
};

enum class WalkEnd : std::uint8_t {
    Bottom,      // a return address of zero: the thread's first frame
    FrameLimit,  // as many frames as a walk takes
    Lost,        // no caller could be found (code without unwind data, a broken chain, the end of the copy)
};

struct StackTrace {
    std::vector<StackFrame> frames;  // innermost first
    WalkEnd end = WalkEnd::Lost;
};

struct WalkLimits {
    std::size_t frames = 128;
    std::uint64_t scanBytes = 0x2000;  // how far up the stack a scan for a return address looks
};

// Whether the clean code at the address is a return instruction (the end of
// a system call stub, where a stopped thread stands): code there has built no
// frame, and its return address is the value on top of the stack.
bool StandsOnReturn(std::uint64_t address, CodeOracle& code);

StackTrace WalkStack64(const ThreadRegisters& registers, const StackCopy& stack, CodeOracle& code,
                       const WalkLimits& limits = {});
StackTrace WalkStack32(const ThreadRegisters& registers, const StackCopy& stack, CodeOracle& code,
                       const WalkLimits& limits = {});

}  // namespace corvalent
