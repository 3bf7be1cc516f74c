#pragma once
// A log sink that keeps every line and the status text for tests to inspect.

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace corvalent::testing {

class RecordingLogSink final : public LogSink {
public:
    void AppendLine(const LogLine& line) override {
        std::lock_guard guard(lock_);
        lines_.push_back(line);
    }
    void SetStatusText(const std::string& text) override {
        std::lock_guard guard(lock_);
        status_ = text;
        statusHistory_.push_back(text);
    }
    void ClearLog() override {
        std::lock_guard guard(lock_);
        beforeClear_ = std::move(lines_);
        lines_.clear();
    }
    void Reset() {
        std::lock_guard guard(lock_);
        lines_.clear();
        beforeClear_.clear();
        status_.clear();
        statusHistory_.clear();
    }

    // Read these only while no other thread logs.
    const std::vector<LogLine>& Lines() const { return lines_; }
    const std::vector<LogLine>& LinesBeforeLastClear() const { return beforeClear_; }
    const std::string& Status() const { return status_; }
    const std::vector<std::string>& StatusHistory() const { return statusHistory_; }

    // Texts of the lines, for compact comparisons.
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& line : lines_) texts.push_back(line.text);
        return texts;
    }

private:
    std::mutex lock_;
    std::vector<LogLine> lines_;
    std::vector<LogLine> beforeClear_;
    std::string status_;
    std::vector<std::string> statusHistory_;
};

}  // namespace corvalent::testing
