#pragma once
// A test fixture whose log lines are recorded with a fixed time stamp.

#include <gtest/gtest.h>

#include "support/recording_log_sink.h"

namespace corvalent::testing {

class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogClock([] { return LocalTime{1, 2, 3}; });
        AttachLogSink(&log_);
    }
    void TearDown() override {
        AttachLogSink(nullptr);
        SetLogClock({});
    }
    // True when some line is exactly this text (stamp included).
    bool Logged(const std::string& text) const {
        for (const auto& line : log_.Lines())
            if (line.text == text) return true;
        return false;
    }

    RecordingLogSink log_;
};

}  // namespace corvalent::testing
