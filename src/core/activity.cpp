#include "core/activity.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace corvalent {
namespace {

std::mutex pumpLock;
std::function<void()> messagePump;

class NoProgress final : public ProgressSink {
public:
    void SetRange(std::uint64_t, ProgressColor) override {}
    void SetPosition(std::uint64_t) override {}
};

NoProgress noProgress;
std::atomic<ProgressSink*> progressSink{&noProgress};
std::atomic<bool> stopRequested{false};
thread_local ThreadStop* threadStop = nullptr;  // the innermost of this thread

}  // namespace

bool StopRequested() { return stopRequested.load() || (threadStop != nullptr && threadStop->Requested()); }
void RequestStop(bool stop) { stopRequested = stop; }

ThreadStop::ThreadStop() : outer_(threadStop) { threadStop = this; }
ThreadStop::~ThreadStop() { threadStop = outer_; }

void ProcessPendingMessages() {
    std::function<void()> pump;
    {
        std::lock_guard guard(pumpLock);
        pump = messagePump;
    }
    if (pump) pump();
}

void SetMessagePump(std::function<void()> pump) {
    std::lock_guard guard(pumpLock);
    messagePump = std::move(pump);
}

void PeriodicYield::YieldWhenDue() {
    using Clock = std::chrono::steady_clock;
    const std::int64_t now = Clock::now().time_since_epoch().count();
    if (now < nextYieldTicks_) return;
    ProcessPendingMessages();
    nextYieldTicks_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(16)).count();
}

ProgressSink& Progress() { return *progressSink.load(); }

void AttachProgressSink(ProgressSink* sink) { progressSink.store(sink != nullptr ? sink : &noProgress); }

}  // namespace corvalent
