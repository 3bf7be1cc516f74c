#pragma once
// How long-running work of the engine reaches the user interface without
// knowing it: a message pump to call inside long loops, and a progress bar.
// Both do nothing until the user interface installs its own.

#include <atomic>
#include <cstdint>
#include <functional>

namespace corvalent {

// Lets the user interface process its pending messages. Called inside long
// loops; the installed pump decides how often it really pumps.
void ProcessPendingMessages();
void SetMessagePump(std::function<void()> pump);

// Calls ProcessPendingMessages about every 16 ms of work; cheap enough to be
// called once per item of a long loop.
class PeriodicYield {
public:
    void operator()() {
        if (++calls_ % 256 == 0) YieldWhenDue();
    }

private:
    void YieldWhenDue();
    std::uint32_t calls_ = 0;
    std::int64_t nextYieldTicks_ = 0;
};

// A request to stop the running work. Long work checks it between its steps
// and ends early, leaving the target as it found it. True once the user's
// stop is requested, or the stop of the calling thread's own work (below).
bool StopRequested();
void RequestStop(bool stop);  // the user's stop: every thread's work

// A stop of the work of one thread only (one of several processes scanned at
// once, whose time is up). While it lives, StopRequested() on the thread that
// made it answers true once Request() was called, from any thread. Made and
// destroyed on one thread; scopes nest.
class ThreadStop {
public:
    ThreadStop();
    ~ThreadStop();
    ThreadStop(const ThreadStop&) = delete;
    ThreadStop& operator=(const ThreadStop&) = delete;

    void Request() { requested_ = true; }
    // This stop's request or an outer one's.
    bool Requested() const { return requested_ || (outer_ != nullptr && outer_->Requested()); }

private:
    std::atomic<bool> requested_{false};
    ThreadStop* outer_;
};

enum class ProgressColor : std::uint32_t {
    Navy = 0x000080,  // patch comparison
    Lime = 0x00FF00,  // vtable tracing
};

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void SetRange(std::uint64_t maximum, ProgressColor color) = 0;
    virtual void SetPosition(std::uint64_t position) = 0;
};

// The progress bar the scanners drive; a sink that ignores everything until one is attached.
ProgressSink& Progress();
void AttachProgressSink(ProgressSink* sink);

}  // namespace corvalent
