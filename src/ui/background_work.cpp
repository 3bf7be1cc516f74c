#include "ui/background_work.h"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "core/activity.h"
#include "core/log.h"
#include "target/win32/unique_handle.h"
#include "ui/busy_state.h"
#include "ui/message_pump.h"

namespace corvalent::ui {
namespace {

constexpr DWORD kPollMilliseconds = 50;

struct Job {
    std::function<void()> work;
    UiQueue* queue;
    std::shared_ptr<std::atomic<bool>> applied;  // set on the window thread after the work's last change
};

DWORD WINAPI WorkThread(LPVOID parameter) {
    const std::unique_ptr<Job> job(static_cast<Job*>(parameter));
    try {
        job->work();
    } catch (const std::exception& failure) {
        LogErrorFmt("Background work failed: %s", failure.what());
    } catch (...) {
        LogError("Background work failed.");
    }
    // Queued behind every change the work made, so it is applied after all of them.
    job->queue->Post([applied = job->applied] { *applied = true; });
    return 0;
}

}  // namespace

bool RunBusy(UiQueue& queue, std::function<void()> work, int priority) {
    EnterBusy();
    RequestStop(false);
    auto applied = std::make_shared<std::atomic<bool>>(false);
    auto job = std::make_unique<Job>(Job{std::move(work), &queue, applied});
    win32::UniqueHandleOrNull thread(CreateThread(nullptr, 0, WorkThread, job.get(), CREATE_SUSPENDED, nullptr));
    if (!thread) {
        LeaveBusy();
        return false;
    }
    job.release();  // the thread owns it now
    SetThreadPriority(thread.Get(), priority);
    ResumeThread(thread.Get());
    WaitPumping(thread.Get());
    // The work's changes are applied in slices between other messages, so the
    // window keeps answering while a long backlog drains.
    while (!*applied) {
        if (ApplicationEnding()) queue.DrainAll();
        else DelayPumping(kPollMilliseconds);
    }
    LeaveBusy();
    return !Aborted.exchange(false);
}

}  // namespace corvalent::ui
