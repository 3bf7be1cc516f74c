#pragma once
// How long-running work of the engine reaches the user interface without
// knowing it: a message pump to call inside long loops, and a progress bar.
// Both do nothing until the user interface installs its own.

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

// A request of the user to stop the running work. Long work checks it
// between its steps and ends early, leaving the target as it found it.
bool StopRequested();
void RequestStop(bool stop);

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
