// Walking call stacks: 64-bit frames undone by the unwind data of real Wine
// DLLs over stacks built here, and 32-bit frame chains with what the thread
// scan makes of them.
#include "engine/stack_walk.h"

#include <algorithm>

#include "engine/thread_findings.h"
#include "native/engine/thread_fixture.h"

namespace corvalent {
namespace {

using testing::CleanFile;
using testing::StackWriter;

// One frame as a walk should report it: its instruction address and the way the walker reached it.
// Stack pointers are left out of this pair; tests that care about them compare them separately.
struct Expected {
    std::uint64_t instruction;
    FrameSource source;
};

// Puts a thread's registers and stack copy together for the 64-bit and 32-bit walkers and compares
// whole traces. A test writes the simulated stack from kTop upward first and calls Walk
// afterwards, because Walk copies the memory as it stands at that moment.
class StackWalkTest : public testing::ThreadStackTest {
protected:
    // Runs one walk from the given instruction with the stack register at kTop. Slots 4 and 5 of
    // the general registers are the stack and frame pointers in x86 numbering. The frame pointer
    // stays 0 unless a test passes one, which the 32-bit chains need.
    StackTrace Walk(bool is64, std::uint64_t instruction, std::uint64_t framePointer = 0) {
        ThreadRegisters registers;
        registers.instruction = instruction;
        registers.general[4] = kTop;
        registers.general[5] = framePointer;
        // The copy reaches from kTop to the end of the stack region, so a walk sees nothing below
        // the stack pointer. Assigning zeros first also drops the bytes of the previous walk.
        stack_.assign(kStackBase + kStackSize - kTop, 0);
        sim_->ReadBytes(kTop, stack_);
        const StackCopy copy{kTop, stack_};
        return is64 ? WalkStack64(registers, copy, *code_) : WalkStack32(registers, copy, *code_);
    }

    using testing::EngineTest::Describe;  // of findings
    // Static because ExpectFrames, itself static, calls it. Declaring this overload would hide the
    // inherited Describe for findings, which the using-declaration above keeps visible. Each frame
    // reads as instruction/source@stack after the number of the walk's end.
    static std::string Describe(const StackTrace& trace) {
        std::string text = Format("end %d:", static_cast<int>(trace.end));
        for (const StackFrame& frame : trace.frames)
            text += Format(" 0x%x/%d@0x%x", frame.instruction, static_cast<int>(frame.source), frame.stack);
        return text;
    }

    // Compares a trace frame by frame, then how it ended. A wrong frame count returns from this
    // helper alone: the calling test goes on, so it must check the size itself before it indexes
    // the frames.
    static void ExpectFrames(const StackTrace& trace, const std::vector<Expected>& expected, WalkEnd end) {
        SCOPED_TRACE(Describe(trace));
        // Fatal, since the loop below indexes the trace by the expected count.
        ASSERT_EQ(trace.frames.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(trace.frames[i].instruction, expected[i].instruction) << "frame " << i;
            EXPECT_EQ(trace.frames[i].source, expected[i].source) << "frame " << i;
        }
        EXPECT_EQ(trace.end, end);
    }

    // The bytes the current walk reads. The next call of Walk overwrites them.
    std::vector<std::uint8_t> stack_;
};

// Builds each stack from the same unwind data the walker will read, then expects the walk to undo
// it. The functions are searched for by the shape of their prolog rather than by name, so the test
// does not depend on addresses inside the DLLs.
TEST_F(StackWalkTest, UnwindsByTheUnwindDataOfWineDlls) {
    Load(true);
    const auto inner = testing::FindFunction(kernelbase_, [](const pe::UnwindInfo& info) { return testing::PushesAndAllocates(info, 2); });
    const auto outer = testing::FindFunction(kernel32_, [](const pe::UnwindInfo& info) { return testing::PushesAndAllocates(info, 1); });
    ASSERT_TRUE(inner && outer);
    // A start address of kernel32 that no call precedes.
    const std::uint64_t spoof = kernel32_.ExportAddress("GetTickCount");
    // The cases rest on this difference: the scan up the stack has to pass over the spoofed
    // address and stop at a return site that follows a call.
    ASSERT_EQ(code_->Classify(spoof), ReturnSite::CodeWithoutCall);
    ASSERT_EQ(code_->Classify(inner->returnSite), ReturnSite::AfterCall);
    const std::uint64_t stub = StubReturn(true);
    // Unwind codes are stored from the end of the prolog backwards, so the last entry belongs to
    // the instruction that runs first. It has to be a push for the case stopped in a prolog, which
    // counts on exactly one saved register.
    const pe::UnwindCode& firstPush = inner->info.codes.back();  // the prolog's first instruction
    ASSERT_EQ(firstPush.operation, pe::kPushNonVolatile);
    std::uint64_t innerFrame = 0;  // the bytes its prolog pushed and allocated
    // A push takes 8 bytes, and any other code is counted as an allocation of its operand. With
    // two pushes and an allocation of 0x28 the sum is 0x38: the return address lies at kTop + 0x38
    // and the caller's stack pointer is kTop + 0x40.
    for (const pe::UnwindCode& code : inner->info.codes) innerFrame += code.operation == pe::kPushNonVolatile ? 8 : code.operand;

    // Each case writes its stack from kTop upward through build. The outermost frame gets a zero
    // return address, which ends the walk as WalkEnd::Bottom.
    const struct {
        std::string name;
        std::uint64_t instruction;
        std::function<void(StackWriter&)> build;
        std::vector<Expected> frames;
        std::uint64_t callerStack;  // frame 1's stack pointer
    } cases[] = {
        {"leaf frame: the stub keeps its return address on top", stub,
         [&](StackWriter& s) {
             // The stub has pushed nothing of its own, so taking its return address moves the
             // stack pointer by 8, to kTop + 8, where inner's frame begins.
             s.Value(inner->returnSite);
             s.Frame(inner->info, outer->returnSite);
             s.Frame(outer->info, 0);
         },
         {{stub, FrameSource::Registers}, {inner->returnSite, FrameSource::Leaf}, {outer->returnSite, FrameSource::UnwindData}},
         kTop + 8},
        {"pushed registers and a stack allocation", inner->returnSite,
         [&](StackWriter& s) {
             s.Frame(inner->info, outer->returnSite);
             s.Frame(outer->info, 0);
         },
         {{inner->returnSite, FrameSource::Registers}, {outer->returnSite, FrameSource::UnwindData}},
         kTop + innerFrame + 8},
        {"stopped in a prolog after its first push", inner->begin + firstPush.prologOffset,
         [&](StackWriter& s) {
             // The prolog offset limits the frame to what had been pushed by then. One saved
             // register and the return address make 16 bytes; applying all the codes would look
             // for the return address too far up.
             s.Frame(inner->info, outer->returnSite, firstPush.prologOffset);
             s.Frame(outer->info, 0);
         },
         {{inner->begin + firstPush.prologOffset, FrameSource::Registers}, {outer->returnSite, FrameSource::UnwindData}},
         kTop + 16},
        {"a frame in unbacked code: its caller is found up the stack", stub,
         [&](StackWriter& s) {
             // This return address leads to code without unwind data, so the walker has to try the
             // values above it one by one. Four decoys fill kTop + 8 to kTop + 0x20, each failing
             // for a different reason, before the real caller at kTop + 0x28.
             s.Value(kPrivateReturnSite);
             s.Value(0x1234);             // no address
             s.Value(kTop);               // the stack itself
             s.Value(spoof);              // code, but no call before it
             s.Value(kPrivateData + 8);   // data
             s.Value(outer->returnSite);  // the caller
             s.Frame(outer->info, 0);
         },
         {{stub, FrameSource::Registers},
          {kPrivateReturnSite, FrameSource::Leaf},
          {outer->returnSite, FrameSource::StackScan}},
         kTop + 8},
        {"a spoofed return is followed as the unwind data says", inner->returnSite,
         [&](StackWriter& s) {
             // Only the scan demands a preceding call. Where unwind data locates the return
             // address, the walker reports it as found, so that the spoofed frame shows up in the
             // trace instead of being skipped.
             s.Frame(inner->info, spoof);
             s.Value(0);  // a function's first instruction has moved nothing
         },
         {{inner->returnSite, FrameSource::Registers}, {spoof, FrameSource::UnwindData}},
         kTop + innerFrame + 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Return addresses left by an earlier, deeper case could otherwise be picked up by a scan.
        ClearStack();
        StackWriter writer(*sim_, kTop, true);
        c.build(writer);
        const StackTrace trace = Walk(true, c.instruction);
        ExpectFrames(trace, c.frames, WalkEnd::Bottom);
        // ExpectFrames has already reported a wrong count; this keeps a trace of one frame from
        // being indexed past its end.
        if (trace.frames.size() > 1) {
            EXPECT_EQ(trace.frames[1].stack, c.callerStack);
        }
    }
}

// Covers two places where undoing a plain prolog is not enough: a thread stopped halfway through
// an epilog, and an exception dispatcher whose caller was interrupted rather than having made a
// call.
TEST_F(StackWalkTest, EpilogsAndMachineFramesOfWineDlls) {
    Load(true);
    const auto outer = testing::FindFunction(kernel32_, [](const pe::UnwindInfo& info) { return testing::PushesAndAllocates(info, 1); });
    ASSERT_TRUE(outer);
    // A thread stopped in an epilog (add rsp, n; pop ...; ret) after its stack
    // adjustment: the prolog's codes no longer describe its stack, the rest of
    // the epilog does.
    std::uint64_t pop = 0;
    unsigned pops = 0;
    // Searches the mapped image for an epilog by its bytes, with the index serving as the offset
    // from the image base. The furthest byte read is at + 10, after six pops, so the bound of 16
    // keeps every read inside the image.
    for (std::uint64_t at = 0x1000; at + 16 < kernelbase_.bytes.size() && pop == 0; ++at) {
        const std::uint8_t* b = kernelbase_.bytes.data() + at;
        // 48 83 C4 is add rsp with a one-byte operand, and 5B to 5F are one-byte pops. In 48 83 C4
        // 28 5F 5E C3 the operand is 28, two pops follow, and the walk starts at the 5F, four
        // bytes in.
        if (b[0] != 0x48 || b[1] != 0x83 || b[2] != 0xC4 || b[4] < 0x5B || b[4] > 0x5F) continue;
        unsigned n = 0;
        while (n < 6 && b[4 + n] >= 0x5B && b[4 + n] <= 0x5F) ++n;
        // The return must follow the pops directly. The bytes could also match by chance in data,
        // so the address has to lie in known code as well.
        if (b[4 + n] != 0xC3 || code_->CleanCodeAt(kernelbase_.base + at) == nullptr) continue;
        // The function needs an unwind entry: without one there would be no prolog codes for the
        // epilog to overrule.
        const pe::RuntimeFunction* entry = code_->CleanCodeAt(kernelbase_.base + at)->unwind->Find(static_cast<std::uint32_t>(at));
        if (entry == nullptr) continue;
        pop = kernelbase_.base + at + 4;
        pops = n;
    }
    ASSERT_NE(pop, 0u);
    {
        StackWriter writer(*sim_, kTop, true);
        // The stack adjustment is already done, so what remains is one saved value for each pop,
        // then the return address. The empty UnwindInfo below adds no pushes or allocations to it.
        for (unsigned i = 0; i < pops; ++i) writer.Value(StackWriter::Pushed(i));
        writer.Frame(pe::UnwindInfo{}, outer->returnSite);
        writer.Frame(outer->info, 0);
        ExpectFrames(Walk(true, pop), {{pop, FrameSource::Registers}, {outer->returnSite, FrameSource::UnwindData}},
                     WalkEnd::Bottom);
    }

    // The exception dispatcher's machine frame: the interrupted code's address and stack.
    const auto dispatcher = testing::FindFunction(ntdll_, [](const pe::UnwindInfo& info) {
        return std::any_of(info.codes.begin(), info.codes.end(),
                           [](const pe::UnwindCode& code) { return code.operation == pe::kPushMachineFrame; });
    }, false);
    ASSERT_TRUE(dispatcher);
    const auto inner = testing::FindFunction(kernelbase_, [](const pe::UnwindInfo& info) { return testing::PushesAndAllocates(info, 2); });
    ASSERT_TRUE(inner);
    ClearStack();
    StackWriter writer(*sim_, kTop, true);
    std::uint64_t frameAt = 0;
    // The codes run from the prolog's last instruction back to its first, which is also the order
    // of their stack areas from low to high. Writing along with them therefore lays the frame out
    // upward from kTop.
    for (const pe::UnwindCode& code : dispatcher->info.codes) {
        if (code.operation == pe::kAllocateSmall || code.operation == pe::kAllocateLarge) writer.Skip(code.operand);
        if (code.operation == pe::kPushMachineFrame) {
            if (code.info != 0) writer.Value(0);  // the error code
            frameAt = writer.At();
            // Far from where the dispatcher's own frame ends, so the walk passes only if it takes
            // the stack pointer stored in the machine frame instead of carrying on upward.
            const std::uint64_t interruptedStack = kTop + 0x4000;
            // The order the processor uses, from low to high: instruction pointer, code segment,
            // flags, stack pointer, stack segment.
            for (const std::uint64_t value : {inner->returnSite, std::uint64_t{0x33}, std::uint64_t{0x246}, interruptedStack, std::uint64_t{0x2B}})
                writer.Value(value);
            StackWriter interrupted(*sim_, interruptedStack, true);
            interrupted.Frame(inner->info, 0);
        }
    }
    ASSERT_NE(frameAt, 0u);
    // Past its prolog, where every code applies.
    const std::uint64_t at = dispatcher->begin + dispatcher->info.prologSize;
    const StackTrace trace = Walk(true, at);
    ExpectFrames(trace, {{at, FrameSource::Registers}, {inner->returnSite, FrameSource::MachineFrame}}, WalkEnd::Bottom);
    EXPECT_EQ(trace.frames[1].stack, kTop + 0x4000);
}

// Walks that cannot reach the bottom must still stop and say why: FrameLimit when frames keep
// coming, Lost when the next one cannot be found.
TEST_F(StackWalkTest, BoundsAndBrokenStacks) {
    Load(true);
    const auto inner = testing::FindFunction(kernelbase_, [](const pe::UnwindInfo& info) { return testing::PushesAndAllocates(info, 2); });
    ASSERT_TRUE(inner);
    // A stack that returns into the same code again and again stops at the frame limit.
    {
        StackWriter writer(*sim_, kTop, true);
        // More return addresses than the default limit admits, so the limit ends the walk and not
        // the end of the data.
        for (int i = 0; i < 200; ++i) writer.Value(kPrivateReturnSite);
        const StackTrace trace = Walk(true, kPrivateReturnSite);
        EXPECT_EQ(trace.frames.size(), WalkLimits{}.frames);
        EXPECT_EQ(trace.end, WalkEnd::FrameLimit);
    }
    // Unbacked code with nothing that looks like a return address above it.
    {
        // Removes the return addresses of the block above, which the scan would otherwise find.
        ClearStack();
        const StackTrace trace = Walk(true, kPrivateCode + 0x200);
        EXPECT_EQ(trace.frames.size(), 1u);
        EXPECT_EQ(trace.end, WalkEnd::Lost);
    }
    // A frame whose return address lies beyond the copy of the stack.
    {
        StackWriter writer(*sim_, kTop, true);
        writer.Frame(inner->info, inner->returnSite);
        // Eight bytes are less than inner's two pushes take, so its return address lies past the
        // copy. Walk would copy the whole stack, hence the direct call. The end must be Lost: a
        // return address that cannot be read is not the zero that marks the bottom.
        const std::vector<std::uint8_t> cutStack(8);
        ThreadRegisters registers;
        registers.instruction = inner->returnSite;
        registers.general[4] = kTop;
        const StackTrace cut = WalkStack64(registers, StackCopy{kTop, cutStack}, *code_);
        EXPECT_EQ(cut.frames.size(), 1u);
        EXPECT_EQ(cut.end, WalkEnd::Lost);
    }
}

// Each case is checked twice: the frames the walker reports, and the finding the thread scan draws
// from them. The source of a frame matters to both, since the same odd address is reported when
// reached by a FrameChain link and passed over when reached by a LooseLink.
TEST_F(StackWalkTest, FrameChainsOf32BitCode) {
    Load(false);
    const std::uint64_t stub = StubReturn(false);
    const std::uint64_t sleep = kernelbase_.ReturnSiteInExport("SleepEx");
    const std::uint64_t wait = kernelbase_.ReturnSiteInExport("WaitForSingleObjectEx");
    const std::uint64_t thunk = kernel32_.ReturnSiteInExport("BaseThreadInitThunk");
    const std::uint64_t spoof = kernel32_.ExportAddress("GetTickCount");
    const std::uint64_t program = LoadProgramDll(false, "version.dll").ReturnSiteInExport("GetFileVersionInfoSizeW");
    // A single address that was not found, being zero, makes the product zero.
    ASSERT_NE(sleep * wait * thunk * program, 0u);
    ASSERT_EQ(code_->Classify(program), ReturnSite::AfterCall);
    ASSERT_EQ(code_->Classify(sleep), ReturnSite::AfterCall);
    ASSERT_EQ(code_->Classify(spoof), ReturnSite::CodeWithoutCall);

    // Links at fixed places above the top: [saved frame pointer, return address].
    constexpr std::uint64_t kLink1 = kTop + 0x40;
    // The links lie at rising addresses because a caller's frame is higher up the stack. The last
    // case points a link back down to kTop, and its walk ends as Lost.
    constexpr std::uint64_t kLink2 = kTop + 0x100;
    constexpr std::uint64_t kLink3 = kTop + 0x180;
    // Outside the stack and not executable, so it serves both as a return address into data and as
    // a frame register that cannot be a link.
    constexpr std::uint64_t kHeap = kPrivateData + 0x10;
    // In the first case the stub's caller, sleep, is on top. The frame register leads to kLink1,
    // which holds kLink2 and wait; kLink2 holds kLink3 and thunk; the zeros at kLink3 end the walk
    // as Bottom. A saved frame pointer of 0 beside a valid return address ends it the same way,
    // after that frame.
    const struct {
        std::string name;
        std::uint64_t instruction;
        // Taken as a return address only when the thread stands on a stub; elsewhere the walk
        // starts from the frame register.
        std::uint64_t top;  // the value on top of the stack
        std::vector<std::pair<std::uint64_t, std::uint64_t>> links;  // saved frame pointer and return address, at kLink1, kLink2, kLink3
        std::vector<Expected> frames;
        WalkEnd end;
        std::string finding;  // the thread's only finding, or none
        // Last and with a default, so that a case names it only when the frame register does not
        // point at the first link.
        std::uint64_t framePointer = kLink1;
    } cases[] = {
        {"a waiting thread: the stub's caller on top, then the chain", stub, sleep,
         {{kLink2, wait}, {kLink3, thunk}, {0, 0}},
         {{stub, FrameSource::Registers}, {sleep, FrameSource::Leaf}, {wait, FrameSource::FrameChain}, {thunk, FrameSource::FrameChain}},
         WalkEnd::Bottom, ""},
        {"outside a stub the value on top is not taken", sleep, wait,
         {{kLink2, wait}, {0, thunk}},
         {{sleep, FrameSource::Registers}, {wait, FrameSource::FrameChain}, {thunk, FrameSource::FrameChain}},
         WalkEnd::Bottom, ""},
        {"a return into unbacked code that follows a call", sleep, 0,
         {{kLink2, kPrivateReturnSite}, {0, thunk}},
         {{sleep, FrameSource::Registers}, {kPrivateReturnSite, FrameSource::FrameChain}, {thunk, FrameSource::FrameChain}},
         WalkEnd::Bottom, "Thread - Return into unbacked code"},
        // Forged frames in a real chain: the links on both sides check out.
        {"a spoofed return above the frame of the stub's caller", stub, sleep,
         {{kLink2, spoof}, {0, thunk}},
         {{stub, FrameSource::Registers}, {sleep, FrameSource::Leaf}, {spoof, FrameSource::FrameChain}, {thunk, FrameSource::FrameChain}},
         WalkEnd::Bottom, "Thread - Return address without a call"},
        {"a spoofed return above a link that checks out", sleep, 0,
         {{kLink2, wait}, {kLink3, spoof}, {0, thunk}},
         {{sleep, FrameSource::Registers}, {wait, FrameSource::FrameChain}, {spoof, FrameSource::FrameChain}, {thunk, FrameSource::FrameChain}},
         WalkEnd::Bottom, "Thread - Return address without a call"},
        {"a return into data in a real chain", stub, sleep,
         {{kLink2, kHeap}, {0, thunk}},
         {{stub, FrameSource::Registers}, {sleep, FrameSource::Leaf}, {kHeap, FrameSource::FrameChain}, {thunk, FrameSource::FrameChain}},
         WalkEnd::Bottom, "Thread - Return into non-executable memory"},
        // What code built without frame pointers leaves in the frame register.
        {"a pointer to a local that holds data", sleep, 0,
         {{0x1234, kHeap}},
         {{sleep, FrameSource::Registers}},
         WalkEnd::Lost, ""},
        {"a heap pointer", sleep, 0,
         {{kLink2, wait}, {0, thunk}},
         {{sleep, FrameSource::Registers}},
         WalkEnd::Lost, "", kHeap},
        {"a pointer to a local shaped like a link whose code follows no call", sleep, 0,
         {{kLink2, spoof}, {0, thunk}},
         {{sleep, FrameSource::Registers}, {spoof, FrameSource::LooseLink}, {thunk, FrameSource::FrameChain}},
         WalkEnd::Bottom, ""},
        {"a pointer to a local shaped like a link into data", sleep, 0,
         {{kLink2, kHeap}, {0, thunk}},
         {{sleep, FrameSource::Registers}, {kHeap, FrameSource::LooseLink}, {thunk, FrameSource::FrameChain}},
         WalkEnd::Bottom, ""},
        // A framed function called from code built without frame pointers
        // saves whatever its caller's frame register held.
        {"a framed system function called from program code", stub, sleep,
         {{kLink2, program}, {kLink3, spoof}, {0, thunk}},
         {{stub, FrameSource::Registers}, {sleep, FrameSource::Leaf}, {program, FrameSource::FrameChain},
          {spoof, FrameSource::LooseLink}, {thunk, FrameSource::FrameChain}},
         WalkEnd::Bottom, ""},
        {"a stub called from program code", stub, program,
         {{kLink2, spoof}, {0, thunk}},
         {{stub, FrameSource::Registers}, {program, FrameSource::Leaf}, {spoof, FrameSource::LooseLink}, {thunk, FrameSource::FrameChain}},
         WalkEnd::Bottom, ""},
        {"on a stub whose caller is not on top", stub, 0,
         {{kLink2, spoof}, {0, thunk}},
         {{stub, FrameSource::Registers}, {spoof, FrameSource::LooseLink}, {thunk, FrameSource::FrameChain}},
         WalkEnd::Bottom, ""},
        {"a chain that runs down the stack ends", sleep, 0,
         {{kTop, wait}, {0, thunk}},
         {{sleep, FrameSource::Registers}, {wait, FrameSource::FrameChain}},
         WalkEnd::Lost, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearStack();
        // Stack slots are 4 bytes wide here, so a link's return address lies 4 bytes above its
        // saved frame pointer.
        sim_->Write<std::uint32_t>(kTop, static_cast<std::uint32_t>(c.top));
        const std::uint64_t places[] = {kLink1, kLink2, kLink3};
        // Places a case does not fill keep the zeros of ClearStack.
        for (std::size_t i = 0; i < c.links.size(); ++i) {
            sim_->Write<std::uint32_t>(places[i], static_cast<std::uint32_t>(c.links[i].first));
            sim_->Write<std::uint32_t>(places[i] + 4, static_cast<std::uint32_t>(c.links[i].second));
        }
        const StackTrace trace = Walk(false, c.instruction, c.framePointer);
        ExpectFrames(trace, c.frames, c.end);
        // What the thread scan makes of it.
        StartScan(process_);
        // The trace goes in as the walker returned it, so a change in how frames are labelled
        // shows up here as a missing or an extra finding.
        ReportThread(process_, environment_, *code_, ThreadSight{7, std::nullopt, std::nullopt, trace}, std::nullopt);
        const THookList& hooks = *process_.Hooks;
        if (c.finding.empty()) {
            EXPECT_EQ(hooks.Count(), 0u) << Describe(hooks);
        } else {
            // Fatal, because the next line reads the first finding.
            ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
            EXPECT_EQ(hooks.Items(0).TypeText, c.finding);
        }
    }
}

}  // namespace
}  // namespace corvalent
