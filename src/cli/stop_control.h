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

namespace corvalent::cli {

// Asks the engine to stop and marks the run as stopped by the user; safe to
// call from any thread, a console control handler's included.
void RequestUserStop();
bool UserStopRequested();
// Forgets an earlier stop (for the next run in one process: tests).
void ClearUserStop();

// Asks the engine to stop once the time is up, while it lives; when it goes,
// it takes back a stop request it made itself (never the user's).
class ProcessDeadline {
public:
    explicit ProcessDeadline(std::optional<double> seconds);
    ~ProcessDeadline();
    ProcessDeadline(const ProcessDeadline&) = delete;
    ProcessDeadline& operator=(const ProcessDeadline&) = delete;

    bool Expired() const { return expired_; }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool over_ = false;  // the work ended before the time did
    std::atomic<bool> expired_{false};
    std::thread timer_;
};

}  // namespace corvalent::cli
