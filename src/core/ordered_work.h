#pragma once
// Work on many items at once whose results are used in the items' order: a
// machine's processes scanned on several threads, reported as listed.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace corvalent {

// Calls `work(k)` for every k in [0, count) on up to `workers` threads, taking
// the items in order, and `use(k, result)` on the calling thread in order of
// k, each as soon as its result and those before it are there. With one
// worker everything runs on the calling thread, one item after the other. An
// exception of `work` is thrown by the call once the items before it were
// used; from then on no item is taken, and those taken are finished first.
template <typename Result, typename Work, typename Use>
void RunInOrder(std::size_t count, std::size_t workers, Work&& work, Use&& use) {
    if (workers <= 1 || count <= 1) {
        for (std::size_t k = 0; k < count; ++k) use(k, work(k));
        return;
    }
    struct Slot {
        std::optional<Result> result;
        std::exception_ptr failure;
        bool done = false;
    };
    std::vector<Slot> slots(count);
    std::mutex lock;
    std::condition_variable finished;
    std::size_t next = 0;
    bool abandoned = false;  // an item failed, or the caller stopped using results: take no more

    const auto runItems = [&] {
        for (;;) {
            std::size_t k;
            {
                std::lock_guard guard(lock);
                if (abandoned || next == count) return;
                k = next++;
            }
            Slot outcome;
            try {
                outcome.result.emplace(work(k));
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            {
                std::lock_guard guard(lock);
                if (outcome.failure) abandoned = true;  // every item before this one is taken already
                slots[k].result = std::move(outcome.result);
                slots[k].failure = outcome.failure;
                slots[k].done = true;
            }
            finished.notify_all();
        }
    };
    std::vector<std::thread> threads;
    const std::size_t started = workers < count ? workers : count;
    threads.reserve(started);
    struct JoinAll {
        std::vector<std::thread>& threads;
        std::mutex& lock;
        bool& abandoned;
        ~JoinAll() {
            {
                std::lock_guard guard(lock);
                abandoned = true;
            }
            for (std::thread& thread : threads) thread.join();
        }
    } joinAll{threads, lock, abandoned};
    try {
        for (std::size_t t = 0; t < started; ++t) threads.emplace_back(runItems);
    } catch (const std::system_error&) {
        // No more threads to be had: those started do the work, or this one.
        if (threads.empty()) runItems();
    }

    for (std::size_t k = 0; k < count; ++k) {
        Slot ready;
        {
            std::unique_lock guard(lock);
            finished.wait(guard, [&] { return slots[k].done; });
            ready = std::move(slots[k]);
        }
        if (ready.failure) std::rethrow_exception(ready.failure);
        use(k, std::move(*ready.result));
    }
}

}  // namespace corvalent
