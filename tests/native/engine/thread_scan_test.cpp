// The thread scan: where threads started and what their stacks return into,
// judged against the clean images; threads left as they were found.
#include "engine/thread_scan.h"

#include <functional>
#include <optional>
#include <string>

#include "engine/thread_findings.h"
#include "native/engine/thread_fixture.h"

namespace corvalent {
namespace {

using testing::SimThread;
using testing::StackWriter;

constexpr std::uint32_t kThread = 31;

class ThreadScanTest : public testing::ThreadStackTest {
protected:
    void SetUp() override {
        ThreadStackTest::SetUp();
        Load(true);
        inner_ = *testing::FindFunction(kernelbase_, [](const pe::UnwindInfo& info) { return testing::PushesAndAllocates(info, 2); });
        outer_ = *testing::FindFunction(kernel32_, [](const pe::UnwindInfo& info) { return testing::PushesAndAllocates(info, 1); });
        start_ = kernel32_.ExportAddress("BaseThreadInitThunk");
        stub_ = StubReturn(true);
    }

    // One thread, waiting in the system call stub with its stack at kTop.
    SimThread& OnlyThread(std::optional<std::uint64_t> start) {
        sim_->threads = {{.id = kThread}};
        SimThread& thread = sim_->threads[0];
        thread.start = start;
        thread.context.instruction = stub_;
        thread.context.general[4] = kTop;
        thread.waitReason = 4;  // DelayExecution
        return thread;
    }

    // The stub's caller, then a frame that returns to `returnAddress`, whose caller's frame ends the stack.
    void WaitingStack(std::uint64_t returnAddress) {
        ClearStack();
        StackWriter stack(*sim_, kTop, true);
        stack.Value(inner_.returnSite);
        stack.Frame(inner_.info, returnAddress);
        if (returnAddress != outer_.returnSite) stack.Value(outer_.returnSite);  // found up the stack, or popped by a frameless start
        stack.Frame(outer_.info, 0);
    }

    const THookList& ScanThreadsOnly() {
        StartScan(process_);
        ScanThreads(process_, environment_);
        return *process_.Hooks;
    }

    testing::UnwoundFunction inner_, outer_;
    std::uint64_t start_ = 0;
    std::uint64_t stub_ = 0;
};

TEST_F(ThreadScanTest, CaptionsByWhereThreadsStartAndReturn) {
    const std::uint64_t spoof = kernel32_.ExportAddress("GetTickCount");
    const struct {
        std::string name;
        std::optional<std::uint64_t> start;
        std::uint64_t returnAddress;  // where the frame above the stub's caller returns
        std::function<void()> setUp;
        std::vector<std::pair<std::string, std::uint64_t>> findings;  // caption, address
    } cases[] = {
        {"a clean thread", start_, outer_.returnSite, nullptr, {}},
        {"no start address to judge", std::nullopt, outer_.returnSite, nullptr, {}},
        {"started in private executable memory", kPrivateCode, outer_.returnSite, nullptr,
         {{"Thread - Start in unbacked code", kPrivateCode}}},
        {"started where nothing is allocated now", 0x00700000, outer_.returnSite, nullptr,
         {{"Thread - Start in unbacked code", 0x00700000}}},
        {"started in an image whose code was changed", start_, outer_.returnSite,
         [&] { Patch(start_, {0xE9, 0, 0, 0, 0}); },
         {{"Thread - Start in unbacked code", start_}}},
        {"returns into private code", start_, kPrivateReturnSite, nullptr,
         {{"Thread - Return into unbacked code", kPrivateReturnSite}}},
        {"returns into private code made non-executable while it waits", start_, kPrivateReturnSite,
         [&] { sim_->RegionAt(kPrivateCode)->protect = memory::kReadWrite; },
         {{"Thread - Return into non-executable memory", kPrivateReturnSite}}},
        {"started and waits in private code", kPrivateCode, kPrivateReturnSite, nullptr,
         {{"Thread - Start in unbacked code", kPrivateCode}, {"Thread - Return into unbacked code", kPrivateReturnSite}}},
        {"a spoofed return address", start_, spoof, nullptr, {{"Thread - Return address without a call", spoof}}},
    };
    ASSERT_EQ(code_->Classify(spoof), ReturnSite::CodeWithoutCall);
    const std::vector<std::uint8_t> clean = [&] {
        std::vector<std::uint8_t> bytes(5);
        sim_->ReadBytes(start_, bytes);
        return bytes;
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Patch(start_, clean);
        sim_->RegionAt(kPrivateCode)->protect = memory::kExecuteReadWrite;
        SimThread& thread = OnlyThread(c.start);
        WaitingStack(c.returnAddress);
        if (c.setUp) c.setUp();
        const THookList& hooks = ScanThreadsOnly();
        ASSERT_EQ(hooks.Count(), c.findings.size()) << Describe(hooks);
        for (std::size_t i = 0; i < c.findings.size(); ++i) {
            const THook& hook = hooks.Items(i);
            EXPECT_EQ(hook.Kind, hkThread);
            EXPECT_EQ(hook.TypeText, c.findings[i].first);
            EXPECT_EQ(hook.Address, c.findings[i].second);
            EXPECT_EQ(hook.Size, kThread);
            EXPECT_EQ(hook.Level, 0);
            EXPECT_EQ(hook.ThreadStart, c.start.value_or(0));
            ASSERT_GE(hook.Frames.size(), 3u);
            EXPECT_EQ(hook.Frames[0], stub_);
            EXPECT_EQ(hook.Frames[1], inner_.returnSite);
            EXPECT_EQ(hook.Frames[2], c.returnAddress);
            EXPECT_NE(hook.InfoText.find("; it is waiting (DelayExecution)"), std::string::npos) << hook.InfoText;
        }
        EXPECT_EQ(thread.suspendCount, 0u);
        EXPECT_EQ(thread.suspendCalls, 1);
        EXPECT_EQ(thread.resumeCalls, 1);
        EXPECT_TRUE(process_.Coverage.Empty());
    }
}

TEST_F(ThreadScanTest, FindingsNameTheThreadAndWhatItReturnsInto) {
    OnlyThread(kPrivateCode);
    WaitingStack(kPrivateReturnSite);
    sim_->RegionAt(kPrivateCode)->protect = memory::kExecuteRead;
    const THookList& hooks = ScanThreadsOnly();
    ASSERT_EQ(hooks.Count(), 2u) << Describe(hooks);
    EXPECT_EQ(hooks.Items(0).ObjectText, "[1234]demo.exe->THREAD[31]->0x0000000000400000");
    EXPECT_EQ(hooks.Items(0).InfoText,
              "thread 31: started at 0x0000000000400000, in private memory (PAGE_EXECUTE_READ); it is waiting (DelayExecution)");
    EXPECT_EQ(hooks.Items(1).InfoText,
              "thread 31: frame 2 returns to 0x0000000000400106 in private memory (PAGE_EXECUTE_READ); it is waiting "
              "(DelayExecution)");
    // The modules its frames lie in can name them.
    EXPECT_NE(ModuleNamed("kernelbase.dll").Exports, nullptr);
}

TEST_F(ThreadScanTest, JitCodeOfAManagedRuntimeIsADetail) {
    // A process that runs the .NET runtime: its compiled code lives in private memory.
    const auto file = testing::ReadHostFile(testing::WinePeFile(true, "version.dll"));
    loader_->LoadFile("C:\\WINDOWS\\Microsoft.NET\\Framework64\\v4.0.30319\\clr.dll", file);
    RefreshModules();
    ASSERT_EQ(JitRuntimeOf(process_), "clr.dll");
    OnlyThread(start_);
    WaitingStack(kPrivateReturnSite);
    const THookList& hooks = ScanThreadsOnly();
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    EXPECT_EQ(hooks.Items(0).TypeText, "Thread - Return into unbacked code");
    EXPECT_EQ(hooks.Items(0).Level, 3);
    EXPECT_NE(hooks.Items(0).InfoText.find("where clr.dll keeps the code it compiles"), std::string::npos);

    // Yet a thread that starts in private memory is no runtime's doing.
    OnlyThread(kPrivateCode);
    WaitingStack(outer_.returnSite);
    const THookList& started = ScanThreadsOnly();
    ASSERT_EQ(started.Count(), 1u) << Describe(started);
    EXPECT_EQ(started.Items(0).Level, 0);
}

// The clean code comes from the image the module's scan compared with, or one
// the run keeps for that file at that base; only without either is a file
// mapped, and the findings are the same whichever it is.
TEST_F(ThreadScanTest, CleanCodeComesFromImagesAlreadyRelocated) {
    TCleanImageCache sharedImages;
    const struct {
        std::string name;
        std::function<void()> before;  // what was scanned before the threads
        bool threadScanMaps;
    } cases[] = {
        {"nothing scanned: the thread scan maps the files", nullptr, true},
        {"the modules' own scan", [&] { Scan(); }, false},
        {"another scan kept the images for the run",
         [&] {
             environment_.cleanImages = &sharedImages;
             Scan();
             for (const auto& module : process_.Modules) module->ReleaseScanData();
         },
         false},
    };
    // Started in changed code, waiting with a frame that returns where no call precedes.
    const std::uint64_t spoof = kernel32_.ExportAddress("GetTickCount");
    Patch(start_, {0xE9, 0, 0, 0, 0});
    OnlyThread(start_);
    WaitingStack(spoof);
    std::optional<std::string> first;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RefreshModules();
        if (c.before) c.before();
        const std::size_t mappedBefore = system_.mappedCleanImages.size();
        ScanThreadsOnly();
        EXPECT_EQ(system_.mappedCleanImages.size() > mappedBefore, c.threadScanMaps);
        std::string findings;
        for (const THook* hook : OfKind(*process_.Hooks, hkThread))
            findings += hook->TypeText + Format(" @0x%x | ", hook->Address) + hook->InfoText + "\n";
        EXPECT_NE(findings.find("Thread - Start in unbacked code"), std::string::npos) << findings;
        EXPECT_NE(findings.find("Thread - Return address without a call"), std::string::npos) << findings;
        if (!first) first = findings;
        EXPECT_EQ(findings, *first);
    }
    environment_.cleanImages = nullptr;
}

TEST_F(ThreadScanTest, ThreadsThatCannotBeReadAreGapsAndAreResumed) {
    // The stack lies on a guarded page: it is not read, and the guard stays armed.
    SimThread& guarded = OnlyThread(start_);
    WaitingStack(outer_.returnSite);
    sim_->RegionAt(kStackBase)->protect = memory::kReadWrite | memory::kGuard;
    EXPECT_EQ(ScanThreadsOnly().Count(), 0u);
    EXPECT_EQ(sim_->guardsConsumed, 0);
    EXPECT_EQ(guarded.suspendCount, 0u);
    ASSERT_EQ(process_.Coverage.Count(), 1u);
    EXPECT_EQ(process_.Coverage.Items(0).Reason, grStacksNotRead);
    EXPECT_EQ(process_.Coverage.Items(0).Count, 1u);
    sim_->RegionAt(kStackBase)->protect = memory::kReadWrite;

    // Registers that cannot be read: the thread is resumed all the same.
    SimThread& unread = OnlyThread(start_);
    unread.contextFails = true;
    ScanThreadsOnly();
    EXPECT_EQ(unread.suspendCount, 0u);
    EXPECT_EQ(unread.resumeCalls, 1);
    ASSERT_EQ(process_.Coverage.Count(), 1u);
    EXPECT_EQ(process_.Coverage.Items(0).Reason, grThreadsNotExamined);
    // Where such a thread started is judged all the same.
    OnlyThread(kPrivateCode).contextFails = true;
    const THookList& started = ScanThreadsOnly();
    ASSERT_EQ(started.Count(), 1u) << Describe(started);
    EXPECT_EQ(started.Items(0).TypeText, "Thread - Start in unbacked code");
    EXPECT_EQ(process_.Coverage.Count(), 1u);

    // A thread that cannot be suspended is not examined; one that ended meanwhile is no gap.
    SimThread& stuck = OnlyThread(start_);
    stuck.suspendFails = true;
    ScanThreadsOnly();
    EXPECT_EQ(stuck.resumeCalls, 0);
    EXPECT_EQ(process_.Coverage.Count(), 1u);
    SimThread& ending = OnlyThread(start_);
    ending.onSuspend = [&] { ending.id = 99; };  // gone: its id names another thread now
    ScanThreadsOnly();
    EXPECT_TRUE(process_.Coverage.Empty());

    // The scanner's own thread is left alone.
    SimThread& own = OnlyThread(kPrivateCode);
    own.id = system_.selfThreadId;
    EXPECT_EQ(ScanThreadsOnly().Count(), 0u);
    EXPECT_EQ(own.suspendCalls, 0);
}

}  // namespace
}  // namespace corvalent
