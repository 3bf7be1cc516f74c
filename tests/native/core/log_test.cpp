#include "core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_log_sink.h"

namespace corvalent {
namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogClock([] { return LocalTime{9, 5, 7}; });
        AttachLogSink(&sink_);
        ClearLog();
        sink_.Reset();
    }
    void TearDown() override {
        AttachLogSink(nullptr);
        SetLogClock({});
    }
    testing::RecordingLogSink sink_;
};

TEST_F(LogTest, EveryKindHasItsColourStampAndWeight) {
    struct Case {
        void (*log)();
        std::string text;
        LogColor color;
    };
    const Case cases[] = {
        {[] { LogText("plain"); }, "plain", LogColor::Black},
        {[] { LogTextFmt("[%d] \"%s\" : Patches found => %d", 7, "a.exe", 2); }, "[7] \"a.exe\" : Patches found => 2",
         LogColor::Black},
        {[] { LogInfoFmt("%d Symbols found for \"%s\"", 12, "k.dll"); }, "[09:05:07] 12 Symbols found for \"k.dll\"",
         LogColor::Black},
        {[] { LogError("Cannot acquire debug privileges!"); }, "[09:05:07] Cannot acquire debug privileges!",
         LogColor::Red},
        {[] { LogErrorFmt("Error opening [%d] %s for reading...", 4, "x.exe"); },
         "[09:05:07] Error opening [4] x.exe for reading...", LogColor::Red},
        {[] { LogSuccess("SeDebugPrivilege acquired!"); }, "[09:05:07] SeDebugPrivilege acquired!", LogColor::Green},
        {[] { LogSuccessFmt("%s", "ok"); }, "[09:05:07] ok", LogColor::Green},
        {[] { LogNoticeFmt("Corvalent is running on: %s", "[VER 6.1 (Windows 7)]"); },
         "[09:05:07] Corvalent is running on: [VER 6.1 (Windows 7)]", LogColor::Blue},
        {[] { LogText(""); }, "", LogColor::Black},
        {[] { LogError(""); }, "[09:05:07] ", LogColor::Red},
    };
    for (const Case& c : cases) {
        sink_.Reset();
        c.log();
        ASSERT_EQ(sink_.Lines().size(), 1u) << c.text;
        EXPECT_EQ(sink_.Lines()[0].text, c.text);
        EXPECT_EQ(sink_.Lines()[0].color, c.color) << c.text;
        EXPECT_FALSE(sink_.Lines()[0].bold) << c.text;
    }
}

TEST_F(LogTest, BoldLinesPassTheirWeightToLinesThatSetNone) {
    LogInfoFmt("before %d", 1);
    LogStepFmt("Getting Modules for [%d] %s", 1234, "demo.exe");
    LogInfoFmt("after %d", 2);
    LogError("still inherits");
    LogHint("[-Hint-] 64-Bit processes are not supported yet");
    ClearLog();
    LogText("after clearing");

    const auto& lines = sink_.Lines();
    ASSERT_EQ(lines.size(), 1u);  // cleared
    EXPECT_FALSE(lines[0].bold);
    const auto& before = sink_.LinesBeforeLastClear();
    ASSERT_EQ(before.size(), 5u);
    EXPECT_FALSE(before[0].bold);
    EXPECT_TRUE(before[1].bold);
    EXPECT_EQ(before[1].text, "[09:05:07] Getting Modules for [1234] demo.exe");
    EXPECT_TRUE(before[2].bold);
    EXPECT_TRUE(before[3].bold);
    EXPECT_TRUE(before[4].bold);
    EXPECT_EQ(before[4].color, LogColor::Blue);
    EXPECT_EQ(before[4].text, "[-Hint-] 64-Bit processes are not supported yet");  // no stamp
}

TEST_F(LogTest, StampComesFromOneReadingOfTheClock) {
    int readings = 0;
    SetLogClock([&] {
        ++readings;
        return readings == 1 ? LocalTime{23, 59, 59} : LocalTime{0, 0, 0};
    });
    EXPECT_EQ(LogTimeStamp(), "[23:59:59] ");
    EXPECT_EQ(readings, 1);
    LogInfoFmt("x");
    EXPECT_EQ(readings, 2);
    EXPECT_EQ(sink_.Lines().back().text, "[00:00:00] x");
}

TEST_F(LogTest, StatusTextReplacesThePreviousOne) {
    SetStatusText("Idle");
    SetStatusTextFmt("Walking through \"%s\" @ 0x%.8x", "k.dll", 0x77000000U);
    EXPECT_EQ(sink_.Status(), "Walking through \"k.dll\" @ 0x77000000");
}

TEST_F(LogTest, LinesFromManyThreadsArriveWholeAndInCallOrderPerThread) {
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) LogInfoFmt("thread %d line %d of a longer message", t, i);
        });
    for (auto& thread : threads) thread.join();

    ASSERT_EQ(sink_.Lines().size(), static_cast<std::size_t>(kThreads * kLines));
    int next[kThreads] = {};
    for (const LogLine& line : sink_.Lines()) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.text.c_str(), "[09:05:07] thread %d line %d of a longer message", &t, &i), 2)
            << line.text;
        ASSERT_EQ(i, next[t]++) << "thread " << t;
    }
}

TEST(LogWithoutSink, LinesAndStatusLoggedBeforeAnySinkAreDeliveredToTheFirstOne) {
    AttachLogSink(nullptr);
    SetLogClock([] { return LocalTime{1, 2, 3}; });
    LogError("early error");
    SetStatusText("early status");
    testing::RecordingLogSink sink;
    AttachLogSink(&sink);
    ASSERT_FALSE(sink.Lines().empty());
    EXPECT_EQ(sink.Lines().back().text, "[01:02:03] early error");
    EXPECT_EQ(sink.Status(), "early status");
    AttachLogSink(nullptr);
    SetLogClock({});
}

}  // namespace
}  // namespace corvalent
