#pragma once
// The activity log: coloured, optionally time-stamped lines and a one-line
// status text. Every part of the system writes through the free functions
// below; a sink (the log page of the window, a console, a test recorder)
// shows them. Lines logged before a sink is attached are kept and handed to
// the first sink that attaches.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/format.h"

namespace corvalent {

enum class LogColor : std::uint32_t {
    Black = 0x000000,  // RGB values: 0xRRGGBB
    Red = 0xFF0000,
    Green = 0x008000,
    Blue = 0x0000FF,
};

enum class LogKind { Text, Hint, Step, Info, Error, Success, Notice };

struct LogLine {
    LogKind kind = LogKind::Text;
    std::string text;  // complete line: the time stamp (if any) and the message
    LogColor color = LogColor::Black;
    // The weight the line is shown in. Kinds that do not set a weight take the
    // weight of the text before them, so this is already resolved here.
    bool bold = false;
    static constexpr std::string_view kFace = "MS Sans Serif";
    static constexpr int kPointSize = 8;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void AppendLine(const LogLine& line) = 0;
    virtual void SetStatusText(const std::string& text) = 0;
    virtual void ClearLog() = 0;
};

// Attaches the sink that receives every line from now on (nullptr detaches).
// Lines that arrived while no sink was attached are delivered to it first.
// The sink is called under the log's lock, one line at a time.
void AttachLogSink(LogSink* sink);

// Local time of day as the log shows it.
struct LocalTime {
    int hour = 0;
    int minute = 0;
    int second = 0;
};
// Replaces the clock the time stamps read (tests); an empty function restores the system clock.
void SetLogClock(std::function<LocalTime()> clock);

// "[HH:MM:SS] " from one reading of the clock.
std::string LogTimeStamp();

void LogText(std::string_view text);
void LogHint(std::string_view text);
void LogError(std::string_view text);
void LogSuccess(std::string_view text);
void SetStatusText(std::string_view text);
void ClearLog();

void AppendLogLine(LogKind kind, std::string_view message);

template <typename... Args>
void LogTextFmt(std::string_view format, const Args&... args) {
    AppendLogLine(LogKind::Text, Format(format, args...));
}
template <typename... Args>
void LogStepFmt(std::string_view format, const Args&... args) {
    AppendLogLine(LogKind::Step, Format(format, args...));
}
template <typename... Args>
void LogInfoFmt(std::string_view format, const Args&... args) {
    AppendLogLine(LogKind::Info, Format(format, args...));
}
template <typename... Args>
void LogErrorFmt(std::string_view format, const Args&... args) {
    AppendLogLine(LogKind::Error, Format(format, args...));
}
template <typename... Args>
void LogSuccessFmt(std::string_view format, const Args&... args) {
    AppendLogLine(LogKind::Success, Format(format, args...));
}
template <typename... Args>
void LogNoticeFmt(std::string_view format, const Args&... args) {
    AppendLogLine(LogKind::Notice, Format(format, args...));
}
template <typename... Args>
void SetStatusTextFmt(std::string_view format, const Args&... args) {
    SetStatusText(Format(format, args...));
}

}  // namespace corvalent
