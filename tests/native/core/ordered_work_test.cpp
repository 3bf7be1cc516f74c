// Work spread over threads and used in order, and stops that concern one
// thread's work only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cli/stop_control.h"
#include "core/activity.h"
#include "core/ordered_work.h"

namespace corvalent {
namespace {

TEST(RunInOrder, UsesEveryResultInOrderWhateverOrderTheyAreDoneIn) {
    for (const std::size_t workers : {1u, 3u, 16u}) {
        SCOPED_TRACE(workers);
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<std::size_t> used;
        bool usedOnCaller = true;
        RunInOrder<std::size_t>(
            10, workers,
            [](std::size_t k) {
                // Early items take longest, so that later ones are done first.
                std::this_thread::sleep_for(std::chrono::milliseconds(10 - k));
                return k * k;
            },
            [&](std::size_t k, std::size_t&& square) {
                EXPECT_EQ(square, k * k);
                used.push_back(k);
                usedOnCaller = usedOnCaller && std::this_thread::get_id() == caller;
            });
        EXPECT_EQ(used, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_TRUE(usedOnCaller);
    }
}

TEST(RunInOrder, AFailureIsThrownAfterTheItemsBeforeItAreUsed) {
    std::vector<std::size_t> used;
    std::atomic<std::size_t> worked{0};
    EXPECT_THROW(RunInOrder<std::size_t>(
                     100, 4,
                     [&](std::size_t k) {
                         ++worked;
                         if (k == 5) throw std::runtime_error("item 5");
                         if (k > 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         return k;
                     },
                     [&](std::size_t k, std::size_t&&) { used.push_back(k); }),
                 std::runtime_error);
    EXPECT_EQ(used, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_LT(worked.load(), 100u);  // no more items were taken once it failed
}

// A time limit on one thread stops that thread's work only; the user's stop
// reaches every thread.
TEST(ThreadStop, ATimeLimitStopsOnlyTheWorkOfItsThread) {
    std::atomic<bool> waited{false};
    std::atomic<bool> limitedStopped{false};
    std::atomic<bool> othersLooked{false};
    std::thread limited([&] {
        const cli::ProcessDeadline deadline(0.05);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!StopRequested() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        limitedStopped = StopRequested() && deadline.Expired();
        waited = true;
        while (!othersLooked) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the deadline lives on
    });
    while (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(limitedStopped);
    EXPECT_FALSE(StopRequested());  // this thread has no limit, while the other's has run out
    othersLooked = true;
    limited.join();

    std::thread user([] {
        const ThreadStop own;
        EXPECT_FALSE(StopRequested());
        cli::RequestUserStop();
        EXPECT_TRUE(StopRequested());
    });
    user.join();
    EXPECT_TRUE(StopRequested());
    cli::ClearUserStop();
    EXPECT_FALSE(StopRequested());
}

}  // namespace
}  // namespace corvalent
