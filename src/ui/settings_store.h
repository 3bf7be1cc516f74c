#pragma once
// The settings file beside the program file: loading the options from it at
// start and writing them back at a normal end. Writing goes to a temporary
// file first, which then replaces the old file, so a write that fails midway
// leaves the previous file as it was.

#include <string>
#include <string_view>
#include <utility>

namespace corvalent::ui {

// The program file's full path with its extension replaced by ".ini".
std::wstring SettingsPathFor(std::wstring_view programPath);
// The settings path of the running program.
std::wstring ProgramSettingsPath();

enum class FileReadResult { Read, Missing, Failed };
struct FileText {
    FileReadResult result = FileReadResult::Missing;
    std::string text;
};
FileText ReadTextFile(const std::wstring& path);
// Writes `text` to a temporary file beside `path` and puts it in the place of `path`.
bool ReplaceTextFile(const std::wstring& path, std::string_view text);

class Settings {
public:
    explicit Settings(std::wstring path) : path_(std::move(path)) {}

    // Reads the options from the file into the option globals; a missing or
    // unreadable file leaves them as they are.
    void Load() const;
    // Writes the option globals into the file; false when it could not.
    bool Save() const;
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
};

}  // namespace corvalent::ui
