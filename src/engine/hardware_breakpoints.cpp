#include "engine/hardware_breakpoints.h"

#include <algorithm>

#include "core/format.h"
#include "core/log.h"
#include "discovery/module_list.h"
#include "engine/technique_labels.h"

namespace corvalent {
namespace {

constexpr std::string_view kRegisterTexts[4] = {"Dr0 = 0x%s", "Dr1 = 0x%s", "Dr2 = 0x%s", "Dr3 = 0x%s"};

// DR7 holds a two-bit access type for each register, starting at bit 16 with four bits between
// registers: Dr1 uses bits 20 and 21. Type 3, read or write, sets both bits, so the high one must
// be tested first or it would pass for write only.
std::string_view AccessKind(std::uint64_t dr7, unsigned index) {
    const bool high = (dr7 >> (17 + 4 * index)) & 1;
    const bool low = (dr7 >> (16 + 4 * index)) & 1;
    if (high) return "HW Breakpoint - Data OnAccess";
    if (low) return "HW Breakpoint - Data OnWrite";
    return "HW Breakpoint - OnExecution";
}

// The register set the process's program runs with: the 32-bit one of a
// WOW64 process seen from a 64-bit tool.
ThreadContextKind ContextOf(const TProcess& process, const TargetAccess& system) {
    return HasWow64Layer(process, system) ? ThreadContextKind::Wow64 : ThreadContextKind::Native;
}

std::optional<DebugRegisters> ReadSuspended(ThreadHandle& thread, ThreadContextKind kind) {
    if (!thread.Suspend()) return std::nullopt;
    auto registers = thread.GetDebugRegisters(kind);
    thread.Resume();
    return registers;
}

// The process's threads as they are now: the process list's ids may since
// have ended, or been reused by another process.
std::optional<std::vector<std::uint32_t>> CurrentThreads(TargetAccess& system, std::uint32_t pid) {
    const auto snapshot = system.ThreadSnapshot();
    if (!snapshot) return std::nullopt;
    std::vector<std::uint32_t> threads;
    for (const ThreadEntry& entry : *snapshot)
        if (entry.ownerProcessId == pid) threads.push_back(entry.threadId);
    return threads;
}

// A thread opened by id still belongs to the process: ids are reused.
bool BelongsTo(ThreadHandle& thread, std::uint32_t pid) { return thread.OwnerProcessId() == pid; }

// Threads whose registers could not be read are a gap of the scan, unless
// they have ended since the snapshot (which is no gap at all).
void RecordUnreadThreads(TProcess& process, TargetAccess& system, const std::vector<std::uint32_t>& unread) {
    if (unread.empty()) return;
    const auto now = CurrentThreads(system, process.Pid);
    std::uint32_t alive = 0;
    // When the second snapshot fails, every unread thread counts as alive, so the gap is
    // overstated rather than lost.
    for (const std::uint32_t threadId : unread)
        if (!now || std::find(now->begin(), now->end(), threadId) != now->end()) ++alive;
    if (alive == 0) return;
    LogErrorFmt("The debug registers of %d threads of [%d] %s cannot be read: they are not examined", alive, process.Pid,
                process.Name);
    process.Coverage.Add({.Reason = grThreadsNotExamined, .Count = alive});
}

}  // namespace

std::int32_t ScanHardwareBreakpoints(TProcess& process, Environment& environment) {
    TargetAccess& system = environment.system;
    std::int32_t findings = 0;
    const std::uint32_t self = system.CurrentThreadId();
    const auto threads = CurrentThreads(system, process.Pid);
    if (!threads) {
        LogErrorFmt("Error creating thread-snapshot for [%d] %s", process.Pid, process.Name);
        process.Coverage.Add({nullptr, 0, 0, grThreadsNotExamined});
        return 0;
    }
    const ThreadContextKind context = ContextOf(process, system);
    const std::size_t firstFinding = process.Hooks->Count();
    std::vector<std::uint32_t> unread;
    for (const std::uint32_t threadId : *threads) {
        if (threadId == self) continue;
        const auto thread = system.OpenThread(threadId, access::kThreadSuspendResume | access::kThreadGetContext |
                                                            access::kThreadQueryLimited);
        if (thread && !BelongsTo(*thread, process.Pid)) continue;  // ended, its id reused
        const auto registers = thread ? ReadSuspended(*thread, context) : std::nullopt;
        if (!registers) {
            unread.push_back(threadId);
            continue;
        }
        for (unsigned i = 0; i < 4; ++i) {
            const std::uint64_t enableBits = (registers->dr7 >> (2 * i)) & 3;
            if (enableBits == 0) continue;
            const std::uint64_t address = registers->dr[i];
            // Named by the export there, when the module containing it has one.
            if (TModule* module = process.Modules.FindByAddress(address)) environment.database.LoadExports(*module, system);
            auto hook = std::make_unique<THook>();
            hook->Process = &process;
            hook->Kind = hkHardwareBreakpoint;
            hook->Size = threadId;
            hook->Destination = address;
            hook->RestoreAddress = 2 * i + 1;
            hook->RestoreSize = registers->dr7;
            hook->InfoText = Format(kRegisterTexts[i], Format(AddressFormat("%.8x", process.Is64Bit), address));
            hook->TypeText = AccessKind(registers->dr7, i);
            hook->ObjectText = Format("[%d]%s->THREAD[%d]->%s", process.Pid, process.Name, threadId,
                                      DescribeAddress(process, address, true, false));
            process.Hooks->Add(std::move(hook));
            ++findings;
        }
    }
    RecordUnreadThreads(process, system, unread);
    LabelFindings(process, environment, firstFinding);
    return findings;
}

bool ClearHardwareBreakpoint(const THook& finding, TargetAccess& system) {
    const auto threadId = static_cast<std::uint32_t>(finding.Size);
    const auto thread = system.OpenThread(threadId, access::kThreadSuspendResume | access::kThreadGetContext |
                                                        access::kThreadSetContext | access::kThreadQueryLimited);
    if (!thread) return false;
    if (finding.Process == nullptr || !BelongsTo(*thread, finding.Process->Pid)) {
        LogErrorFmt("Thread %d no longer belongs to the scanned process: its breakpoint is left alone", threadId);
        return false;
    }
    if (!thread->Suspend()) return false;
    const ThreadContextKind context = ContextOf(*finding.Process, system);
    auto registers = thread->GetDebugRegisters(context);
    bool cleared = false;
    if (registers && finding.RestoreAddress >= 1 && finding.RestoreAddress < 64) {
        // The global enable bit and the local one below it.
        registers->dr7 &= ~(std::uint64_t{3} << (finding.RestoreAddress - 1));
        cleared = thread->SetDebugRegisters(context, *registers);
    }
    thread->Resume();
    return cleared;
}

std::optional<BreakpointSlot> BreakpointSlotOf(const THook& finding) {
    // RestoreAddress holds the bit below the register's global enable bit (2 * index + 1).
    if (finding.Kind != hkHardwareBreakpoint || finding.RestoreAddress < 1 || finding.RestoreAddress > 7) return std::nullopt;
    BreakpointSlot slot;
    slot.Register = static_cast<unsigned>(finding.RestoreAddress - 1) / 2;
    const std::uint64_t control = finding.RestoreSize >> (16 + 4 * slot.Register);
    slot.When = static_cast<BreakpointSlot::Condition>(control & 3);
    constexpr unsigned kLengths[4] = {1, 2, 8, 4};  // the LEN field's encoding
    slot.Length = kLengths[(control >> 2) & 3];
    return slot;
}

}  // namespace corvalent
