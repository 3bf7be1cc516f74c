#pragma once
// A log sink that drops every line: for benchmarks and tests that log a lot
// and check none of it.

#include "core/log.h"

namespace corvalent::testing {

class SilentLogSink final : public LogSink {
public:
    void AppendLine(const LogLine&) override {}
    void SetStatusText(const std::string&) override {}
    void ClearLog() override {}
};

}  // namespace corvalent::testing
