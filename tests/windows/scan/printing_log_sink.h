#pragma once
// Shows the engine's log lines and status texts on the test's output, so a
// slow or stuck lane shows how far it got.

#include <cstdio>

#include "core/log.h"

namespace corvalent::testing {

class PrintingLogSink final : public LogSink {
public:
    void AppendLine(const LogLine& line) override {
        std::printf("  log: %s\n", line.text.c_str());
        std::fflush(stdout);
    }
    void SetStatusText(const std::string& text) override {
        std::printf("  status: %s\n", text.c_str());
        std::fflush(stdout);
    }
    void ClearLog() override {}
};

}  // namespace corvalent::testing
