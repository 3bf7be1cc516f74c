#include "core/log.h"

#include <ctime>
#include <mutex>
#include <vector>

namespace corvalent {
namespace {

struct KindStyle {
    LogColor color;
    bool stamped;
    bool setsBold;
};

constexpr KindStyle StyleOf(LogKind kind) {
    switch (kind) {
    case LogKind::Text: return {LogColor::Black, false, false};
    case LogKind::Hint: return {LogColor::Blue, false, true};
    case LogKind::Step: return {LogColor::Black, true, true};
    case LogKind::Info: return {LogColor::Black, true, false};
    case LogKind::Error: return {LogColor::Red, true, false};
    case LogKind::Success: return {LogColor::Green, true, false};
    case LogKind::Notice: return {LogColor::Blue, true, false};
    }
    return {LogColor::Black, false, false};
}

LocalTime SystemLocalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &now);
#else
    localtime_r(&now, &parts);
#endif
    return {parts.tm_hour, parts.tm_min, parts.tm_sec};
}

// One lock keeps each line whole and the lines of one thread in call order,
// and guards the weight that the next line inherits.
struct LogState {
    std::mutex lock;
    LogSink* sink = nullptr;
    std::vector<LogLine> pending;  // lines logged while no sink was attached
    std::string pendingStatus;
    bool statusPending = false;
    bool bold = false;  // weight of the text at the end of the log
    std::function<LocalTime()> clock;
};

LogState& State() {
    static LogState state;
    return state;
}

void TwoDigits(std::string& out, int value) {
    out += static_cast<char>('0' + (value / 10) % 10);
    out += static_cast<char>('0' + value % 10);
}

}  // namespace

void AttachLogSink(LogSink* sink) {
    LogState& state = State();
    std::lock_guard guard(state.lock);
    state.sink = sink;
    if (sink == nullptr) return;
    for (const LogLine& line : state.pending) sink->AppendLine(line);
    state.pending.clear();
    if (state.statusPending) sink->SetStatusText(state.pendingStatus);
    state.statusPending = false;
}

void SetLogClock(std::function<LocalTime()> clock) {
    LogState& state = State();
    std::lock_guard guard(state.lock);
    state.clock = std::move(clock);
}

std::string LogTimeStamp() {
    LocalTime now;
    {
        LogState& state = State();
        std::lock_guard guard(state.lock);
        now = state.clock ? state.clock() : SystemLocalTime();
    }
    std::string stamp = "[";
    TwoDigits(stamp, now.hour);
    stamp += ':';
    TwoDigits(stamp, now.minute);
    stamp += ':';
    TwoDigits(stamp, now.second);
    stamp += "] ";
    return stamp;
}

void AppendLogLine(LogKind kind, std::string_view message) {
    const KindStyle style = StyleOf(kind);
    LogLine line;
    line.kind = kind;
    line.color = style.color;
    if (style.stamped) line.text = LogTimeStamp();
    line.text += message;

    LogState& state = State();
    std::lock_guard guard(state.lock);
    if (style.setsBold) state.bold = true;
    line.bold = state.bold;
    if (state.sink != nullptr) {
        state.sink->AppendLine(line);
    } else {
        state.pending.push_back(std::move(line));
    }
}

void LogText(std::string_view text) { AppendLogLine(LogKind::Text, text); }
void LogHint(std::string_view text) { AppendLogLine(LogKind::Hint, text); }
void LogError(std::string_view text) { AppendLogLine(LogKind::Error, text); }
void LogSuccess(std::string_view text) { AppendLogLine(LogKind::Success, text); }

void SetStatusText(std::string_view text) {
    LogState& state = State();
    std::lock_guard guard(state.lock);
    if (state.sink != nullptr) {
        state.sink->SetStatusText(std::string(text));
    } else {
        state.pendingStatus = text;
        state.statusPending = true;
    }
}

void ClearLog() {
    LogState& state = State();
    std::lock_guard guard(state.lock);
    // An emptied view starts again in normal weight.
    state.bold = false;
    state.pending.clear();
    if (state.sink != nullptr) state.sink->ClearLog();
}

}  // namespace corvalent
