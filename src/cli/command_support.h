#pragma once
// Small pieces every command uses: the error line, files named in UTF-8,
// the baseline, where the report goes, the table style, the progress line.

#include <cstddef>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "cli/baseline.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/report_stream.h"
#include "cli/text_output.h"

namespace corvalent::cli {

// Writes "corvalent-cli: message" to standard error; kExitError.
int Fail(Console& console, const std::string& message);

// Files named by UTF-8 paths, whatever the system's code page.
std::optional<std::string> ReadTextFile(const std::string& path);
bool WriteTextFile(const std::string& path, const std::string& text);

// The baseline --baseline names; `ok` false (with the error line written)
// when it cannot be read. Nothing when none was named.
std::optional<Baseline> LoadBaseline(const CliRequest& request, Console& console, bool& ok);

// Where the report goes: the stream (--ndjson) line by line as the work
// goes, the whole report (--json) at the end.
class ReportOutputs {
public:
    ReportOutputs(const CliRequest& request, Console& console);
    // False (with the error line written) when the stream's file cannot be made.
    bool Opened() const { return opened_; }
    ReportStream& Stream() { return stream_; }
    // Ends the stream and writes the whole report; false (with the error line) when either failed.
    bool Finish(const RunReport& report);

private:
    const CliRequest& request_;
    Console& console_;
    std::unique_ptr<std::ofstream> file_;
    ReportStream stream_;
    bool opened_ = true;
};

// Tables go to standard output unless it carries the data, or --quiet asks for none.
inline bool PrintsTables(const CliRequest& request) { return !request.quiet && !DataOnStandardOutput(request); }
inline TextStyle StyleFor(const CliRequest& request, const Console& console) {
    return {console.outIsTerminal && console.colourAllowed && !request.noColour};
}

// A bar on standard error that rewrites itself, only when standard error is
// a terminal and --quiet is not given; it leaves the line empty when it goes.
class ProgressLine {
public:
    ProgressLine(const CliRequest& request, Console& console);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Show(std::size_t done, std::size_t total, const std::string& what);

private:
    Console& console_;
    bool shown_;
    bool drawn_ = false;
};

}  // namespace corvalent::cli
