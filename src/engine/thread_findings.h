#pragma once
// What a thread's start address and call stack say about it: code that no
// image file backs where it started or where it will return, a return into
// memory that cannot execute (an implant that hides its code while it
// sleeps), a return address no call precedes (a forged frame).

#include <cstdint>
#include <optional>
#include <string>

#include "discovery/environment.h"
#include "discovery/process.h"
#include "engine/stack_walk.h"
#include "engine/thread_code.h"

namespace corvalent {

// One thread as the scan saw it.
struct ThreadSight {
    std::uint32_t id = 0;
    std::optional<std::uint64_t> start;
    std::optional<ThreadStatus> status;
    StackTrace trace;  // empty when the stack could not be walked
};

// The runtime whose just-in-time compiled code runs from private memory in
// this process (the .NET runtime, a Java VM, a browser's script engine):
// the name of its module, or nothing.
std::optional<std::string> JitRuntimeOf(const TProcess& process);

// "waiting (DelayExecution)", "running", ...
std::string ThreadStatusText(const ThreadStatus& status);

// Adds the thread's findings to the process's hooks (one per kind of flaw,
// at its innermost place); the number added.
std::int32_t ReportThread(TProcess& process, Environment& environment, TargetCode& code, const ThreadSight& thread,
                          const std::optional<std::string>& jitRuntime);

}  // namespace corvalent
