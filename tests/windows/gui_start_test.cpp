// Starts the real program (a copy in a folder of its own, so that its
// settings file lands there), finds its main window once start-up has
// completed the caption, closes it and checks the settings file it wrote.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "gui/ui_fixture.h"
#include "support/child_process.h"
#include "target/win32/unique_handle.h"

namespace corvalent::testing {
namespace {

// The caption goes on with text that depends on the system, so only this start is compared.
constexpr wchar_t kCaptionStart[] = L"Corvalent BETA  0.9 | Running on ";

// A program started from a path; ended when the test lets go of it unless it ended by itself.
class StartedProgram {
public:
    // A failed start leaves the process handle empty and the id 0, which Started reports.
    explicit StartedProgram(const std::wstring& path) {
        // CreateProcessW may write to the command line, so it needs a buffer of its own; the
        // quotes keep a path with spaces together as one argument.
        std::wstring commandLine = L"\"" + path + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &info))
            return;
        process_.Reset(info.hProcess);
        // The thread handle is not needed, and this owner closes it at the end of the constructor.
        win32::UniqueHandleOrNull thread(info.hThread);
        id_ = info.dwProcessId;
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    ~StartedProgram() {
        if (process_ && WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_.Get(), 1);
            // Termination finishes after the call returns. Waiting for it lets go of the program's
            // file, which the scratch folder still has to delete.
            WaitForSingleObject(process_.Get(), 10000);
        }
    }

    bool Started() const { return process_.Valid(); }
    DWORD Id() const { return id_; }
    std::optional<DWORD> WaitForExit(std::chrono::milliseconds timeout) const {
        // A timeout and a failed wait both come back as no value, so an exit code is read just
        // when the process has ended.
        if (WaitForSingleObject(process_.Get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process_.Get(), &code);
        return code;
    }

private:
    win32::UniqueHandleOrNull process_;
    DWORD id_ = 0;
};

std::wstring WindowCaption(HWND window) {
    wchar_t caption[256] = {};
    GetWindowTextW(window, caption, 256);
    return caption;
}

// The process's main window (class "TfrmMain") once start-up has finished its caption.
HWND WaitForStartedWindow(DWORD processId, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Another copy of the program may be running with the same window class, so the search
        // goes through all top-level windows of that class and compares the owning process.
        for (HWND window = FindWindowExW(nullptr, nullptr, L"TfrmMain", nullptr); window != nullptr;
             window = FindWindowExW(nullptr, window, L"TfrmMain", nullptr)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            const std::wstring caption = WindowCaption(window);
            // The start of the caption alone is not enough: the " {x" part must be there too
            // before start-up counts as finished.
            if (owner == processId && IsWindowVisible(window) && caption.rfind(kCaptionStart, 0) == 0 &&
                caption.find(L" {x") != std::wstring::npos)
                return window;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

TEST(GuiStart, ProgramStartsCompletesItsCaptionAndWritesItsSettingsAtANormalEnd) {
    // Declared before the started program, so it is destroyed after it, when the copied file is no
    // longer in use.
    ScratchFolder folder;
    const std::wstring program = folder.File(L"corvalent.exe");
    ASSERT_TRUE(CopyFileW(BesideThisProgram(L"corvalent.exe").c_str(), program.c_str(), FALSE));
    StartedProgram started(program);
    ASSERT_TRUE(started.Started());
    HWND window = WaitForStartedWindow(started.Id(), kStartTimeout);
    ASSERT_NE(window, nullptr) << "no main window with a completed caption appeared";
    const std::wstring caption = WindowCaption(window);
    // The last six characters are compared, the length of " {x64}"; the wait above has already
    // proved the caption longer than that.
    EXPECT_EQ(caption.substr(caption.size() - 6), L" {x64}") << "the x86_64 build is a 64-bit program";

    PostMessageW(window, WM_CLOSE, 0, 0);
    // The settings are read after the process has ended, so the file is complete and no longer
    // held open by it.
    const auto exitCode = started.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(exitCode.has_value()) << "the program did not end after its window was closed";
    EXPECT_EQ(*exitCode, 0u);
    // The file is read as raw bytes, so the order of the keys and the line ends must match exactly
    // as well.
    EXPECT_EQ(ReadFileText(folder.File(L"corvalent.ini")),
              "[global]\r\nSaveDataBase=1\r\nDiscardMod=1\r\nTreatHomonymous=0\r\nPatchVal=50\r\nDataVerbosity=0\r\n"
              "TempUnprotect=1\r\nTempSuspend=0\r\n");
}

}  // namespace
}  // namespace corvalent::testing
