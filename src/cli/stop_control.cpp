/*
 * Keeps the user's stop as a flag beside the engine's stop request, and runs a time limit on a
 * timer thread that the destructor wakes and joins.
 */
#include "cli/stop_control.h"

namespace corvalent::cli {
namespace {

std::atomic<bool> userStop{false};

}  // namespace

void RequestUserStop() {
    userStop = true;
    RequestStop(true);
}

bool UserStopRequested() { return userStop; }

void ClearUserStop() {
    userStop = false;
    RequestStop(false);
}

ProcessDeadline::ProcessDeadline(std::optional<double> seconds) {
    if (!seconds) return;
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*seconds));
    timer_ = std::thread([this, limit] {
        std::unique_lock guard(lock_);
        // True means the work ended first. The predicate also catches an over_ set before this
        // wait began, when the notification would be missed.
        if (wake_.wait_for(guard, limit, [this] { return over_; })) return;
        expired_ = true;
        stop_.Request();
    });
}

ProcessDeadline::~ProcessDeadline() {
    if (!timer_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        over_ = true;
    }
    wake_.notify_one();
    timer_.join();
}

}  // namespace corvalent::cli
