#pragma once
// The real program's window in the test's own process: a fixture that starts
// the program's objects with a settings file in a scratch folder, and helpers
// that drive the window with messages and read its controls.

#include <gtest/gtest.h>
#include <windows.h>
#include <richedit.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/main_controls.h"
#include "ui/program.h"

namespace corvalent::testing {

// A folder of its own below the temporary folder, removed with its files.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::wstring& Path() const { return path_; }
    std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }
    std::vector<std::wstring> FileNames() const;

private:
    std::wstring path_;
};

std::optional<std::string> ReadFileText(const std::wstring& path);
bool WriteFileText(const std::wstring& path, const std::string& text);

// Dispatches this thread's messages for about `milliseconds`.
void Pump(DWORD milliseconds);
// Dispatches messages until `condition` holds; false when it did not within the time.
bool PumpUntil(const std::function<bool()>& condition, DWORD timeoutMilliseconds = 10000);

std::string Text(HWND window);  // in the ANSI code page, as the engine's texts
bool IsChecked(HWND box);
// The lines of a rich edit (its paragraphs), without line ends.
std::vector<std::string> RichEditLines(HWND richEdit);
// The character format at the start of a line of a rich edit.
CHARFORMAT2W RichEditLineFormat(HWND richEdit, int line);
std::string StatusText(HWND statusBar);
std::string ListItemText(HWND list, int row, int column = 0);
int ListRowCount(HWND list);
// The clipboard's text in the ANSI format (CF_TEXT), and its Unicode text.
std::string ClipboardAnsiText();
std::wstring ClipboardUnicodeText();
// Makes a page of the page control the selected one, the way a click on its tab does.
void SelectPage(HWND pageControl, int page);

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the program's objects and, when `show`, shows the window (start-up runs).
    ui::Program& Start(bool show = true);
    // Closes the window as the user does and runs the end of a normal run:
    // the message loop's exit code, or nothing when the loop did not end.
    std::optional<int> CloseNormally();

    ui::Program& Run() { return *program_; }
    ui::TfrmMain& Form() { return program_->Main(); }
    const ui::MainControls& Controls() { return program_->Main().Controls(); }
    const ui::ModulesPageControls& ModulesControls() { return program_->Main().ModulesPage().Controls(); }
    std::wstring SettingsPath() const { return folder_.File(L"corvalent.ini"); }

    ScratchFolder folder_;
    std::unique_ptr<ui::Program> program_;
};

}  // namespace corvalent::testing
