#include "engine/thread_scan.h"

#include <algorithm>
#include <span>
#include <vector>

#include "core/activity.h"
#include "core/log.h"
#include "engine/technique_labels.h"
#include "engine/thread_findings.h"

namespace corvalent {
namespace {

constexpr std::uint32_t kThreadRights = access::kThreadSuspendResume | access::kThreadGetContext |
                                        access::kThreadQueryInformation | access::kThreadQueryLimited;
// A waiting thread uses a few KiB of its stack; this bounds the copy of a deep or forged one.
constexpr std::uint64_t kMostStackBytes = 256 * 1024;

// A thread suspended for one capture, resumed when the object goes, whatever happened meanwhile.
class HeldThread {
public:
    explicit HeldThread(ThreadHandle& thread) : thread_(thread), held_(thread.Suspend()) {}
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;
    ~HeldThread() {
        if (held_) thread_.Resume();
    }
    explicit operator bool() const { return held_; }

private:
    ThreadHandle& thread_;
    bool held_;
};

// What was taken from a stopped thread.
struct Capture {
    ThreadRegisters registers;
    std::size_t stackBytes = 0;  // copied from the stack pointer up; 0 when the stack could not be read
};

// The registers of that kind and the stack they point into, taken while the
// thread stands still: the stack is copied into `buffer` from its stack
// pointer to the end of that region (a guarded or no-access region is not
// read). Nothing is allocated meanwhile: a stopped thread of the scanner's own
// process could hold the heap's lock. Nothing when the thread could not be
// suspended or its registers read.
std::optional<Capture> CaptureStopped(ThreadHandle& thread, ThreadContextKind kind, ProcessHandle& handle,
                                      std::span<std::uint8_t> buffer) {
    const HeldThread held(thread);
    if (!held) return std::nullopt;
    const auto registers = thread.GetRegisters(kind);
    if (!registers) return std::nullopt;
    Capture capture{*registers, 0};
    const std::uint64_t top = registers->Stack();
    const auto region = handle.Query(top);
    if (region && IsReadable(*region) && top - region->base < region->size) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(region->base + region->size - top, buffer.size()));
        if (handle.Read(top, buffer.first(length))) capture.stackBytes = length;
    }
    return capture;
}

// The state of each thread of the process, when the system's snapshot gives them.
std::vector<ThreadStatus> StatesOf(TargetAccess& system, std::uint32_t pid) {
    const ProcessSnapshot snapshot = system.QueryProcesses();
    for (const ProcessEntry& entry : snapshot.processes)
        if (entry.pid == pid) return entry.threads;
    return {};
}

std::optional<ThreadStatus> StateOf(const std::vector<ThreadStatus>& states, std::uint32_t threadId) {
    const auto found = std::find_if(states.begin(), states.end(),
                                    [&](const ThreadStatus& status) { return status.threadId == threadId; });
    return found == states.end() ? std::nullopt : std::optional<ThreadStatus>(*found);
}

// Threads that could not be looked at are gaps of the scan, unless they have
// ended since the snapshot (which is no gap at all).
void RecordGaps(TProcess& process, TargetAccess& system, std::vector<std::uint32_t> unread, TGapReason reason) {
    if (unread.empty()) return;
    const auto now = system.ThreadSnapshot();
    std::erase_if(unread, [&](std::uint32_t threadId) {
        return now && std::none_of(now->begin(), now->end(), [&](const ThreadEntry& entry) {
                   return entry.threadId == threadId && entry.ownerProcessId == process.Pid;
               });
    });
    if (unread.empty()) return;
    LogErrorFmt(reason == grStacksNotRead ? "The stacks of %d threads of [%d] %s cannot be read: their calls are not judged"
                                          : "The registers of %d threads of [%d] %s cannot be read: they are not examined",
                unread.size(), process.Pid, process.Name);
    process.Coverage.Add({.Reason = reason, .Count = static_cast<std::uint32_t>(unread.size())});
}

}  // namespace

std::int32_t ScanThreads(TProcess& process, Environment& environment) {
    TargetAccess& system = environment.system;
    const auto snapshot = system.ThreadSnapshot();
    const auto handle = system.OpenProcess(process.Pid, access::kProcessQueryInformation | access::kProcessVmRead);
    if (!snapshot || !handle) {
        LogErrorFmt("The threads of [%d] %s cannot be examined", process.Pid, process.Name);
        process.Coverage.Add({nullptr, 0, 0, grThreadsNotExamined});
        return 0;
    }
    SetStatusTextFmt("Walking the threads of [%d] %s", process.Pid, process.Name);
    const std::vector<ThreadStatus> states = StatesOf(system, process.Pid);
    const std::optional<std::string> jitRuntime = JitRuntimeOf(process);
    // The threads of a WOW64 process seen from a 64-bit tool run its program's
    // 32-bit code: they are read with their 32-bit registers and walked as
    // 32-bit code. The frames of the 64-bit layer beneath (the system call
    // thunks a waiting thread has entered) are the system's own and are not
    // walked.
    const ThreadContextKind context = HasWow64Layer(process, system) ? ThreadContextKind::Wow64 : ThreadContextKind::Native;
    const disasm::CodeMode mode = process.Is64Bit ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32;
    TargetCode code(process, environment, *handle, mode);
    std::vector<std::uint8_t> stackBuffer(kMostStackBytes);
    const std::uint32_t self = system.CurrentThreadId();
    std::vector<std::uint32_t> unreadRegisters;
    std::vector<std::uint32_t> unreadStacks;
    const std::size_t firstFinding = process.Hooks->Count();
    std::int32_t findings = 0;
    for (const ThreadEntry& entry : *snapshot) {
        if (entry.ownerProcessId != process.Pid || entry.threadId == self) continue;
        if (StopRequested()) {
            if (!process.Coverage.Has(grStopped)) process.Coverage.Add({nullptr, 0, 0, grStopped});
            break;
        }
        ProcessPendingMessages();
        const auto thread = system.OpenThread(entry.threadId, kThreadRights);
        if (thread && thread->OwnerProcessId() != process.Pid) continue;  // ended, its id reused
        const auto capture = thread ? CaptureStopped(*thread, context, *handle, stackBuffer) : std::nullopt;
        if (!capture) {
            unreadRegisters.push_back(entry.threadId);
            // Where it started is judged all the same (a 64-bit thread of a WOW64 process has no 32-bit registers).
            if (thread) {
                const ThreadSight start{entry.threadId, thread->StartAddress(), StateOf(states, entry.threadId), {}};
                findings += ReportThread(process, environment, code, start, jitRuntime);
            }
            continue;
        }
        ThreadSight sight{entry.threadId, thread->StartAddress(), StateOf(states, entry.threadId), {}};
        if (capture->stackBytes == 0) {
            unreadStacks.push_back(entry.threadId);
            sight.trace.frames.push_back({capture->registers.instruction, capture->registers.Stack(), FrameSource::Registers});
        } else {
            const StackCopy stack{capture->registers.Stack(), std::span(stackBuffer).first(capture->stackBytes)};
            sight.trace = process.Is64Bit ? WalkStack64(capture->registers, stack, code)
                                          : WalkStack32(capture->registers, stack, code);
        }
        findings += ReportThread(process, environment, code, sight, jitRuntime);
    }
    RecordGaps(process, system, std::move(unreadRegisters), grThreadsNotExamined);
    RecordGaps(process, system, std::move(unreadStacks), grStacksNotRead);
    LabelFindings(process, environment, firstFinding);
    return findings;
}

}  // namespace corvalent
