#include "ui/ui_queue.h"

#include <utility>

namespace corvalent::ui {
namespace {

constexpr std::uint32_t kNoKey = 0;
constexpr std::uint32_t kSliceMilliseconds = 25;
constexpr std::uint32_t kUnlimited = 0xFFFFFFFFu;

void RunGuarded(const std::function<void()>& change) {
    try {
        change();
    } catch (...) {
        // A failing change is dropped; the ones after it still apply.
    }
}

}  // namespace

void UiQueue::Attach(HWND window) {
    std::lock_guard guard(lock_);
    window_ = window;
    threadId_ = window != nullptr ? GetWindowThreadProcessId(window, nullptr) : 0;
    signalled_ = false;
}

void UiQueue::Post(std::function<void()> change) { Enqueue(kNoKey, std::move(change)); }

void UiQueue::PostReplacing(std::uint32_t key, std::function<void()> change) { Enqueue(key, std::move(change)); }

void UiQueue::Enqueue(std::uint32_t key, std::function<void()> change) {
    bool applyNow = false;
    bool signal = false;
    HWND window = nullptr;
    {
        std::lock_guard guard(lock_);
        if (OnWindowThread() && items_.empty() && !draining_) {
            applyNow = true;
        } else {
            if (key != kNoKey && !items_.empty() && items_.back().key == key) {
                items_.back().change = std::move(change);
            } else {
                items_.push_back({key, std::move(change)});
            }
            signal = !signalled_ && window_ != nullptr;
            if (signal) signalled_ = true;
            window = window_;
        }
    }
    if (applyNow) {
        RunGuarded(change);
        return;
    }
    if (signal && !PostMessageW(window, kMessage, 0, 0)) {
        std::lock_guard guard(lock_);
        signalled_ = false;
    }
}

void UiQueue::Drain() { Apply(kSliceMilliseconds); }

void UiQueue::DrainAll() { Apply(kUnlimited); }

void UiQueue::Discard() {
    std::lock_guard guard(lock_);
    items_.clear();
}

void UiQueue::Apply(std::uint32_t sliceMilliseconds) {
    std::size_t left = 0;  // without a time limit: only what is queued now
    {
        std::lock_guard guard(lock_);
        if (draining_) return;  // already applying further up this thread's stack
        draining_ = true;
        left = sliceMilliseconds == kUnlimited ? items_.size() : items_.max_size();
    }
    const DWORD start = GetTickCount();
    for (;;) {
        Item item;
        {
            std::lock_guard guard(lock_);
            if (items_.empty()) {
                signalled_ = false;
                draining_ = false;
                return;
            }
            const bool outOfTime = sliceMilliseconds != kUnlimited && GetTickCount() - start >= sliceMilliseconds;
            if (left == 0 || outOfTime) {
                // The rest follows from a timer: input and painting come first.
                draining_ = false;
                signalled_ = window_ != nullptr && (SetTimer(window_, kTimerId, 1, nullptr) != 0 ||
                                                    PostMessageW(window_, kMessage, 0, 0));
                return;
            }
            --left;
            item = std::move(items_.front());
            items_.pop_front();
        }
        RunGuarded(item.change);
    }
}

}  // namespace corvalent::ui
