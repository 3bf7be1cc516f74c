// The log page as the log's sink, background work under the busy state, the
// hand-over of window changes between threads, and closing the window while
// background work runs.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/activity.h"
#include "core/log.h"
#include "core/options.h"
#include "gui/ui_fixture.h"
#include "target/win32/unique_handle.h"
#include "ui/busy_state.h"
#include "ui/message_pump.h"
#include "ui/ui_queue.h"

namespace corvalent::testing {
namespace {

// The regular expression in the background test spells this number out as "of 1000", so the two
// must change together.
constexpr int kLinesPerThread = 1000;

using LogPageTest = ProgramTest;

TEST_F(LogPageTest, LinesKeepTheirColourWeightAndStampAndClearEmptiesTheView) {
    Start();
    const HWND log = Controls().reReport;
    ClearLog();
    LogStepFmt("Getting Modules for [%d] %s", 1234, "demo.exe");
    LogInfoFmt("%d Symbols found for \"%s\"", 3, "a.dll");  // takes the weight of the line before
    LogErrorFmt("Error opening [%d] %s for reading...", 7, "x.exe");
    LogText("");
    const auto lines = RichEditLines(log);
    ASSERT_EQ(lines.size(), 4u);
    // The stamp "[hh:mm:ss] " is 11 characters long, so the text of the line starts at index 11.
    EXPECT_EQ(lines[0].substr(11), "Getting Modules for [1234] demo.exe");
    EXPECT_EQ(lines[1].substr(11), "3 Symbols found for \"a.dll\"");
    EXPECT_EQ(lines[2].substr(11), "Error opening [7] x.exe for reading...");
    // An empty text makes a line of its own, without a stamp.
    EXPECT_EQ(lines[3], "");
    const COLORREF colors[] = {RGB(0, 0, 0), RGB(0, 0, 0), RGB(255, 0, 0)};
    for (int line = 0; line < 3; ++line) {
        SCOPED_TRACE(line);
        const CHARFORMAT2W format = RichEditLineFormat(log, line);
        EXPECT_EQ(format.crTextColor, colors[line]);
        EXPECT_NE(format.dwEffects & CFE_BOLD, 0u);
        EXPECT_STREQ(format.szFaceName, L"MS Sans Serif");
        // Rich edit heights are in twips, 20 to the point, so 160 is 8 points.
        EXPECT_EQ(format.yHeight, 160);
    }

    SendMessageW(Controls().btClear, BM_CLICK, 0, 0);
    EXPECT_TRUE(RichEditLines(log).empty());
    LogSuccess("SeDebugPrivilege acquired!");  // an emptied log starts again in normal weight
    ASSERT_EQ(RichEditLines(log).size(), 1u);
    const CHARFORMAT2W success = RichEditLineFormat(log, 0);
    EXPECT_EQ(success.crTextColor, RGB(0, 128, 0));
    EXPECT_EQ(success.dwEffects & CFE_BOLD, 0u);
}

TEST_F(LogPageTest, BackgroundLinesArriveWholeAndInOrderWhileTheWindowAnswers) {
    Start();
    ClearLog();
    const auto writeLines = [](const char* tag) {
        for (int i = 0; i < kLinesPerThread; ++i) LogInfoFmt("%s line %d of %d", tag, i, kLinesPerThread);
    };

    // A third thread keeps asking the window for an answer while the lines flood in.
    std::atomic<bool> writing{true};
    std::atomic<int> unanswered{0};
    std::atomic<int> answered{0};
    std::atomic<bool> watching{true};
    const HWND window = Form().Handle();
    std::thread watcher([&] {
        while (writing) {
            DWORD_PTR result = 0;
            // WM_NULL does nothing, but the call returns only once the window's thread has handled
            // it. A result of 0 means that no answer came within two seconds.
            if (SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 2000, &result) == 0) ++unanswered;
            else ++answered;
            Sleep(5);
        }
        watching = false;
    });
    std::thread second(writeLines, "B");
    // The lines tagged A are written under the busy state, those tagged B by a plain thread the
    // window knows nothing about, so both ways into the log compete.
    EXPECT_TRUE(Form().RunInBackground([&] { writeLines("A"); }));
    // The window thread handles no messages while it waits here. A log call that waited for the
    // window would hang the test at this point.
    second.join();
    const HWND log = Controls().reReport;
    // When both writers are done, some of their lines may still be queued for the window, so
    // messages are handled until all 2000 have arrived.
    EXPECT_TRUE(PumpUntil([&] { return RichEditLines(log).size() >= 2 * kLinesPerThread; }));
    writing = false;
    // Joining at once could leave the watcher's last message unanswered until its timeout and
    // count it as a failure, because this thread has to handle messages to answer it.
    PumpUntil([&] { return !watching; });  // its last question may still wait for an answer
    watcher.join();

    std::map<std::string, int> next;
    const std::regex shape(R"(\[\d\d:\d\d:\d\d\] ([AB]) line (\d+) of 1000)");
    for (const std::string& line : RichEditLines(log)) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, shape)) << "not a whole line: " << line;
        // A new tag starts at 0 in the map, and the increment sets the number expected next. Order
        // is required within each thread only; A and B may mix freely.
        EXPECT_EQ(std::stoi(parts[2]), next[parts[1]]++) << "out of order: " << line;
    }
    EXPECT_EQ(next["A"], kLinesPerThread);
    EXPECT_EQ(next["B"], kLinesPerThread);
    EXPECT_EQ(unanswered, 0);
    // Without at least one answer, the zero above would only show that the watcher never asked.
    EXPECT_GT(answered, 0);
}

TEST_F(LogPageTest, BusyStateDisablesTheWorkingControlsWhilePagesStillChange) {
    Start();
    const auto& c = Controls();
    const auto& m = ModulesControls();
    const auto& h = Form().HooksPage().Controls();
    // Controls that must be disabled during work. The process list is left out on purpose and
    // checked separately, because it stays enabled.
    const std::vector<HWND> working = {m.btnRefresh, m.btnRescan, m.lvModules, m.btnScanProcess, h.btScan,
                                       c.reReport,   c.tbVerbos,  h.gpFilter,  h.cbPatches,      c.gpOptions,
                                       c.cbHomo,     c.sePatch,   c.gpTrouble, c.cbGuard,        c.cbSuspend};
    std::vector<bool> enabledWhileBusy;
    bool busyWhileRunning = false;
    bool listStaysEnabled = false;
    bool pageChanged = false;
    // A manual-reset event that starts unsignalled. It holds the work back until the window thread
    // has looked at the controls; otherwise the busy state might be over before the posted change
    // ran.
    win32::UniqueHandleOrNull release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD workThread = 0;

    const bool finished = Form().RunInBackground([&] {
        workThread = GetCurrentThreadId();
        SetStatusText("Working...");
        Progress().SetRange(1000, ProgressColor::Lime);
        for (std::uint64_t position = 0; position <= 500; ++position) Progress().SetPosition(position);
        // Window changes of the work are handed to the window thread.
        Form().PostToWindow([&] {
            busyWhileRunning = ui::Busy;
            for (HWND control : working) enabledWhileBusy.push_back(IsWindowEnabled(control) != FALSE);
            listStaysEnabled = IsWindowEnabled(m.lvProcesses) != FALSE;
            SelectPage(c.pgMain, ui::kPageLog);
            pageChanged = IsWindowVisible(c.pages[ui::kPageLog]) != FALSE;
            // Signalled last, so everything recorded above is complete before the work goes on and
            // the test reads it.
            SetEvent(release.Get());
        });
        // The limit of ten seconds turns a change that is never applied into failed expectations
        // instead of a hang.
        WaitForSingleObject(release.Get(), 10000);
    });

    EXPECT_TRUE(finished);
    EXPECT_NE(workThread, GetCurrentThreadId());
    EXPECT_TRUE(busyWhileRunning);
    // Comparing whole vectors also fails if the posted change never ran, since the recorded one
    // would then be empty.
    EXPECT_EQ(enabledWhileBusy, std::vector<bool>(working.size(), false));
    EXPECT_TRUE(listStaysEnabled);
    EXPECT_TRUE(pageChanged);
    EXPECT_FALSE(ui::Busy);
    for (HWND control : working) EXPECT_TRUE(IsWindowEnabled(control));
    EXPECT_EQ(StatusText(c.sbar), "Working...");
    EXPECT_EQ(SendMessageW(c.pbBar, PBM_GETPOS, 0, 0), 500);
    // With FALSE as wParam, PBM_GETRANGE returns the upper limit.
    EXPECT_EQ(SendMessageW(c.pbBar, PBM_GETRANGE, FALSE, 0), 1000);
    EXPECT_EQ(static_cast<COLORREF>(SendMessageW(c.pbBar, PBM_GETBARCOLOR, 0, 0)), RGB(0, 255, 0));
}

TEST(UiQueue, ChangesFromAnyThreadApplyInOrderAndAdjacentProgressCollapses) {
    // A message-only window is never shown but can receive messages, and STATIC is a system class,
    // so nothing has to be registered.
    const HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ui::UiQueue queue;
    queue.Attach(window);
    std::vector<std::string> applied;
    // The text is captured by value because a queued change runs after record has returned;
    // applied outlives the queue's work and is taken by reference.
    const auto record = [&](std::string what) { return [&applied, what] { applied.push_back(what); }; };

    queue.Post(record("now"));  // the window thread with nothing queued: applied at once
    EXPECT_EQ(applied, std::vector<std::string>{"now"});

    // The window thread waits in join meanwhile and applies nothing, so all five posts meet in the
    // queue. Position 2 replaces position 1, its direct neighbour with the same key. Position 3
    // must not replace position 2, because "b" lies between them and would be overtaken.
    std::thread other([&] {
        queue.Post(record("a"));
        queue.PostReplacing(7, record("position 1"));
        queue.PostReplacing(7, record("position 2"));
        queue.Post(record("b"));
        queue.PostReplacing(7, record("position 3"));
    });
    other.join();
    // Applying this at once, like "now" above, would put it ahead of the changes still queued, so
    // a post from the window thread has to queue up as well.
    queue.Post(record("c"));  // the window thread, behind the queued changes
    queue.DrainAll();
    EXPECT_EQ(applied, (std::vector<std::string>{"now", "a", "position 2", "b", "position 3", "c"}));
    // The queue lets go of the window before the window is destroyed.
    queue.Attach(nullptr);
    DestroyWindow(window);
}

using CloseWhileBusyTest = ProgramTest;

TEST_F(CloseWhileBusyTest, EndsTheProcessWithCodeOneAndKeepsTheSettingsFile) {
    // In this style the child process runs the test again from its beginning up to the EXPECT_EXIT
    // statement, instead of carrying on from the parent's state. Start() is called only inside
    // that statement, so the parent never opens the window.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string before = "[global]\r\nTreatHomonymous=0\r\nPatchVal=77\r\n";
    ASSERT_TRUE(WriteFileText(SettingsPath(), before));
    EXPECT_EXIT(
        {
            Start();
            SendMessageW(Controls().cbHomo, BM_CLICK, 0, 0);  // a change a normal end would save
            PostMessageW(Form().Handle(), WM_CLOSE, 0, 0);
            // The window closes while this work runs; the work would end by itself after a while.
            Form().RunInBackground([] {
                // At most 200 waits of 100 ms, 20 seconds in all, and fewer once a stop is
                // requested. If closing did not end the process, control would reach exit(0)
                // below, and the code 0 would fail the test.
                for (int i = 0; i < 200 && !StopRequested(); ++i) Sleep(100);
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    // The click on the check box must not have reached the file, which has to match to the byte.
    EXPECT_EQ(ReadFileText(SettingsPath()), before);
    // The settings file is also the only file in the folder; nothing else was left beside it.
    EXPECT_EQ(folder_.FileNames(), std::vector<std::wstring>{L"corvalent.ini"});
}

}  // namespace
}  // namespace corvalent::testing
