#pragma once
// Hands changes of the window from any thread to the window thread, which
// applies them in the order they were queued. A change queued on the window
// thread with nothing ahead of it is applied at once. The window thread
// applies queued changes in slices, so that a flood of them never keeps it
// from painting and answering input.

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace corvalent::ui {

class UiQueue {
public:
    // The posted message and timer that make the window call Drain.
    static constexpr UINT kMessage = WM_APP + 0x51;
    static constexpr UINT_PTR kTimerId = 0x5151;

    UiQueue() = default;
    UiQueue(const UiQueue&) = delete;
    UiQueue& operator=(const UiQueue&) = delete;

    // The window whose thread applies the changes; its procedure calls Drain
    // for kMessage and for the timer kTimerId.
    void Attach(HWND window);

    void Post(std::function<void()> change);
    // Like Post, but a change queued right before with the same key is
    // replaced instead of kept (the latest progress position is enough).
    void PostReplacing(std::uint32_t key, std::function<void()> change);

    // Window thread: applies queued changes for at most one time slice.
    void Drain();
    // Window thread: applies everything queued so far (not what is queued meanwhile).
    void DrainAll();
    // Forgets queued changes without applying them.
    void Discard();

    bool OnWindowThread() const { return GetCurrentThreadId() == threadId_; }

private:
    struct Item {
        std::uint32_t key;
        std::function<void()> change;
    };
    void Enqueue(std::uint32_t key, std::function<void()> change);
    void Apply(std::uint32_t sliceMilliseconds);

    std::mutex lock_;
    std::deque<Item> items_;
    HWND window_ = nullptr;
    DWORD threadId_ = 0;
    bool signalled_ = false;  // a message or timer will call Drain
    bool draining_ = false;
};

}  // namespace corvalent::ui
