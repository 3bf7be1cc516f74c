#pragma once
// Where the engine's log lines go in the console program: to standard error
// with --verbose, never into a report. Error lines are kept a while, so that
// a command can say why one step failed.

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/log.h"

namespace corvalent::cli {

class ConsoleLogSink : public LogSink {
public:
    ConsoleLogSink(std::ostream& err, bool verbose) : err_(err), verbose_(verbose) {}

    void AppendLine(const LogLine& line) override {
        if (verbose_) err_ << line.text << '\n';
        std::lock_guard guard(errorsLock_);
        if (line.kind == LogKind::Error) errors_.push_back(line.text);
    }
    void SetStatusText(const std::string&) override {}
    void ClearLog() override {}

    // The error lines since the last call, joined by "; ", without their time stamps.
    std::string TakeErrors();

private:
    std::ostream& err_;
    bool verbose_;
    std::mutex errorsLock_;  // lines come from every thread that scans
    std::vector<std::string> errors_;
};

}  // namespace corvalent::cli
