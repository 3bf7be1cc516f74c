#include "engine/thread_findings.h"

#include <array>
#include <string_view>

#include "core/format.h"
#include "discovery/module_list.h"
#include "engine/code_protection.h"

namespace corvalent {
namespace {

enum Flaw : std::uint8_t { kStartUnbacked, kReturnUnbacked, kReturnNotExecutable, kReturnWithoutCall, kFlawCount };

constexpr std::array<std::string_view, kFlawCount> kCaptions = {
    "Thread - Start in unbacked code", "Thread - Return into unbacked code",
    "Thread - Return into non-executable memory", "Thread - Return address without a call"};

// Runtimes that compile code into private executable memory and run it on
// their threads, by the file name of their own module.
constexpr std::array<std::string_view, 9> kJitRuntimes = {
    "CLR.DLL",        // .NET Framework 4
    "MSCORWKS.DLL",   // .NET Framework 2 to 3.5
    "CORECLR.DLL",    // .NET (Core) and .NET 5 and later
    "MONO-2.0-BDWGC.DLL",  // Mono, as games embed it
    "JVM.DLL",        // Java HotSpot
    "CHROME.DLL",     // V8 in Chrome and in programs built on it
    "MSEDGE.DLL",     // V8 in Edge
    "LIBCEF.DLL",     // V8 in the Chromium Embedded Framework
    "XUL.DLL",        // SpiderMonkey in Firefox
};

// Bytes compared at a start address inside an image: a hijacked start routine is patched in its first instructions.
constexpr std::uint32_t kStartBytesCompared = 16;

struct Judgement {
    Flaw flaw;
    std::uint64_t address;
    std::string info;
    std::uint8_t level = 0;
};

std::string RegionText(const MemoryRegion& region) {
    const std::string_view kind = region.type == memory::kImage    ? "an image"
                                  : region.type == memory::kMapped ? "mapped memory"
                                                                   : "private memory";
    return Format("%s (%s)", kind, ProtectionText(region.protect));
}

std::optional<Judgement> JudgeStart(TargetCode& code, std::uint64_t start, bool is64) {
    const std::string at = Format(AddressFormat("started at 0x%.8x", is64), start);
    const MemoryRegion* region = code.RegionAt(start);
    if (region == nullptr || region->state != memory::kCommit)
        return Judgement{kStartUnbacked, start, at + ", in memory that is not allocated"};
    if (region->type != memory::kImage) return Judgement{kStartUnbacked, start, at + ", in " + RegionText(*region)};
    if (code.DiffersFromFile(start, kStartBytesCompared) == true)
        return Judgement{kStartUnbacked, start,
                         at + ", in " + RegionText(*region) + " whose code there differs from its file"};
    return std::nullopt;
}

// Whether the walk is sure the frame's return address is one: read where the
// clean unwind data or the frame chain says, or on top of the stack of a
// thread that stands on a return instruction.
bool IsCertain(const StackTrace& trace, std::size_t index, TargetCode& code) {
    const FrameSource source = trace.frames[index].source;
    if (source == FrameSource::UnwindData || source == FrameSource::FrameChain) return true;
    return source == FrameSource::Leaf && index == 1 && StandsOnReturn(trace.frames[0].instruction, code);
}

std::optional<Judgement> JudgeFrame(TargetCode& code, const StackTrace& trace, std::size_t index, bool is64,
                                    const std::optional<std::string>& jitRuntime) {
    const StackFrame& frame = trace.frames[index];
    if (frame.source == FrameSource::LooseLink) return std::nullopt;  // perhaps no frame at all
    const std::uint64_t address = frame.instruction;
    const MemoryRegion* region = code.RegionAt(address);
    if (region == nullptr || region->state != memory::kCommit) return std::nullopt;  // nothing there to judge
    const std::string place = index == 0 ? Format(AddressFormat("runs at 0x%.8x", is64), address)
                                         : Format(AddressFormat("frame %d returns to 0x%.8x", is64), index, address);
    if (IsExecutable(*region)) {
        if (region->type != memory::kImage) {
            Judgement judgement{kReturnUnbacked, address, place + " in " + RegionText(*region)};
            if (jitRuntime) {
                // The runtime's compiled code: shown only to those who ask for every detail.
                judgement.info += ", where " + *jitRuntime + " keeps the code it compiles";
                judgement.level = 3;
            }
            return judgement;
        }
        if (index > 0 && IsCertain(trace, index, code) && code.Classify(address) == ReturnSite::CodeWithoutCall)
            return Judgement{kReturnWithoutCall, address,
                             place + " in " + RegionText(*region) + ", where no call instruction precedes it"};
        return std::nullopt;
    }
    // Memory that cannot execute: only where the walk is sure of the frame and
    // found the way on from it (the last value of a stack may be anything).
    if (index == 0 || !IsCertain(trace, index, code)) return std::nullopt;
    if (index + 1 == trace.frames.size() && trace.end == WalkEnd::Lost) return std::nullopt;
    return Judgement{kReturnNotExecutable, address, place + " in " + RegionText(*region) + ", which cannot execute"};
}

// The entries that name the thread's addresses get their export lists, so that the front ends name functions.
void LoadNames(TProcess& process, Environment& environment, const ThreadSight& thread) {
    const auto load = [&](std::uint64_t address) {
        TModule* module = process.Modules.FindByAddress(address);
        if (module != nullptr && (module->Kind == mkModule || module->Kind == mkHiddenImage))
            environment.database.LoadExports(*module, environment.system);
    };
    if (thread.start) load(*thread.start);
    for (const StackFrame& frame : thread.trace.frames) load(frame.instruction);
}

std::unique_ptr<THook> MakeFinding(TProcess& process, const ThreadSight& thread, const Judgement& judgement) {
    auto hook = std::make_unique<THook>();
    hook->Process = &process;
    hook->Kind = hkThread;
    hook->Address = judgement.address;
    hook->Module = process.Modules.FindByAddress(judgement.address);
    if (hook->Module != nullptr) hook->Rva = judgement.address - hook->Module->Base;
    hook->Size = thread.id;
    hook->Level = judgement.level;
    hook->TypeText = kCaptions[judgement.flaw];
    hook->InfoText = Format("thread %d: ", thread.id) + judgement.info;
    // A running process's threads are past their initialized state: a system that
    // reports it for every thread (Wine does) tells nothing about them.
    constexpr std::uint32_t kInitialized = 0;
    if (thread.status && thread.status->state != kInitialized)
        hook->InfoText += "; it is " + ThreadStatusText(*thread.status);
    hook->ObjectText = Format("[%d]%s->THREAD[%d]", process.Pid, process.Name, thread.id);
    if (thread.start) {
        hook->ObjectText += "->" + DescribeAddress(process, *thread.start, true, false);
        hook->ThreadStart = *thread.start;
    }
    for (const StackFrame& frame : thread.trace.frames) hook->Frames.push_back(frame.instruction);
    return hook;
}

}  // namespace

std::optional<std::string> JitRuntimeOf(const TProcess& process) {
    for (const auto& module : process.Modules) {
        if (module->Kind != mkModule) continue;
        const std::string name = UpperAscii(module->FileName());
        for (const std::string_view runtime : kJitRuntimes)
            if (name == runtime) return std::string(module->FileName());
    }
    return std::nullopt;
}

std::string ThreadStatusText(const ThreadStatus& status) {
    static constexpr std::array<std::string_view, 10> kStates = {
        "initialized", "ready", "running", "on standby", "terminated", "waiting", "in transition", "ready",
        "waiting", "waiting for its process to be swapped in"};
    static constexpr std::array<std::string_view, 40> kWaitReasons = {
        "Executive",        "FreePage",         "PageIn",           "PoolAllocation",  "DelayExecution",
        "Suspended",        "UserRequest",      "WrExecutive",      "WrFreePage",      "WrPageIn",
        "WrPoolAllocation", "WrDelayExecution", "WrSuspended",      "WrUserRequest",   "WrEventPair",
        "WrQueue",          "WrLpcReceive",     "WrLpcReply",       "WrVirtualMemory", "WrPageOut",
        "WrRendezvous",     "WrKeyedEvent",     "WrTerminated",     "WrProcessInSwap", "WrCpuRateControl",
        "WrCalloutStack",   "WrKernel",         "WrResource",       "WrPushLock",      "WrMutex",
        "WrQuantumEnd",     "WrDispatchInt",    "WrPreempted",      "WrYieldExecution", "WrFastMutex",
        "WrGuardedMutex",   "WrRundown",        "WrAlertByThreadId", "WrDeferredPreempt", "WrPhysicalFault"};
    constexpr std::uint32_t kWaiting = 5;
    std::string text = status.state < kStates.size() ? std::string(kStates[status.state]) : Format("in state %d", status.state);
    if (status.state == kWaiting)
        text += status.waitReason < kWaitReasons.size() ? Format(" (%s)", kWaitReasons[status.waitReason])
                                                        : Format(" (reason %d)", status.waitReason);
    return text;
}

std::int32_t ReportThread(TProcess& process, Environment& environment, TargetCode& code, const ThreadSight& thread,
                          const std::optional<std::string>& jitRuntime) {
    const bool is64 = process.Is64Bit;
    std::array<std::optional<Judgement>, kFlawCount> found;
    if (thread.start && *thread.start != 0) {
        if (auto judgement = JudgeStart(code, *thread.start, is64)) found[kStartUnbacked] = std::move(judgement);
    }
    for (std::size_t index = 0; index < thread.trace.frames.size(); ++index) {
        auto judgement = JudgeFrame(code, thread.trace, index, is64, jitRuntime);
        if (judgement && !found[judgement->flaw]) found[judgement->flaw] = std::move(judgement);
    }
    std::int32_t added = 0;
    bool named = false;
    for (const auto& judgement : found) {
        if (!judgement) continue;
        if (!named) LoadNames(process, environment, thread);
        named = true;
        if (process.Hooks->Add(MakeFinding(process, thread, *judgement))) ++added;
    }
    return added;
}

}  // namespace corvalent
