#pragma once
// The two ways the work on a target ends early. The user's stop (Ctrl+C,
// Ctrl+Break, closing the console) ends the run: the process being scanned
// is left as it was found (threads resumed, guards back) and reported as
// stopped, and no further process is touched. A process's time limit ends
// the work on that process only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/activity.h"

namespace corvalent::cli {

// Asks the engine to stop and marks the run as stopped by the user; safe to
// call from any thread, a console control handler's included.
void RequestUserStop();
bool UserStopRequested();
// Forgets an earlier stop (for the next run in one process: tests).
void ClearUserStop();

// Stops the engine's work on the thread that made it once the time is up,
// while it lives: the work of other threads (other processes) goes on.
// Made and destroyed on one thread.
class ProcessDeadline {
public:
    explicit ProcessDeadline(std::optional<double> seconds);
    ~ProcessDeadline();
    ProcessDeadline(const ProcessDeadline&) = delete;
    ProcessDeadline& operator=(const ProcessDeadline&) = delete;

    bool Expired() const { return expired_; }

private:
    ThreadStop stop_;  // before the timer, which requests it
    std::mutex lock_;
    std::condition_variable wake_;
    bool over_ = false;  // the work ended before the time did
    std::atomic<bool> expired_{false};
    std::thread timer_;
};

}  // namespace corvalent::cli
