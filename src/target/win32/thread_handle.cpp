#include "target/win32/thread_handle.h"

#include <windows.h>

namespace corvalent::win32 {
namespace {

constexpr DWORD kSuspendFailed = static_cast<DWORD>(-1);

#if defined(_WIN64)
// Only the debug registers: the thread's other registers are neither read nor
// written back, so a stale copy can never overwrite them.
constexpr DWORD kContextFlags = CONTEXT_DEBUG_REGISTERS;
static_assert(kContextFlags == (CONTEXT_AMD64 | 0x10));
constexpr DWORD kWow64ContextFlags = WOW64_CONTEXT_DEBUG_REGISTERS;
static_assert(kWow64ContextFlags == 0x10010);
#else
constexpr DWORD kContextFlags =
    CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT | CONTEXT_DEBUG_REGISTERS;
static_assert(kContextFlags == 0x1001F);
#endif

// The system requires a 16-byte aligned context on x86_64.
struct alignas(16) AlignedContext {
    CONTEXT context;
};

// The debug registers of a context of either kind: both name them alike.
template <typename Context>
DebugRegisters RegistersOf(const Context& context) {
    DebugRegisters registers;
    registers.dr[0] = context.Dr0;
    registers.dr[1] = context.Dr1;
    registers.dr[2] = context.Dr2;
    registers.dr[3] = context.Dr3;
    registers.dr7 = context.Dr7;
    return registers;
}

template <typename Context>
void PutRegisters(Context& context, const DebugRegisters& registers) {
    using Register = decltype(context.Dr0);
    context.Dr0 = static_cast<Register>(registers.dr[0]);
    context.Dr1 = static_cast<Register>(registers.dr[1]);
    context.Dr2 = static_cast<Register>(registers.dr[2]);
    context.Dr3 = static_cast<Register>(registers.dr[3]);
    context.Dr7 = static_cast<Register>(registers.dr7);
}

std::optional<DebugRegisters> GetNative(HANDLE thread) {
    AlignedContext aligned{};
    aligned.context.ContextFlags = kContextFlags;
    if (!GetThreadContext(thread, &aligned.context)) return std::nullopt;
    return RegistersOf(aligned.context);
}

bool SetNative(HANDLE thread, const DebugRegisters& registers) {
    AlignedContext aligned{};
    CONTEXT& context = aligned.context;
    context.ContextFlags = kContextFlags;
    if (!GetThreadContext(thread, &context)) return false;
    PutRegisters(context, registers);
    context.ContextFlags = kContextFlags;  // the read may have added flags of its own
    return SetThreadContext(thread, &context) != FALSE;
}

#if defined(_WIN64)
std::optional<DebugRegisters> GetWow64(HANDLE thread) {
    WOW64_CONTEXT context{};
    context.ContextFlags = kWow64ContextFlags;
    if (!Wow64GetThreadContext(thread, &context)) return std::nullopt;
    return RegistersOf(context);
}

bool SetWow64(HANDLE thread, const DebugRegisters& registers) {
    WOW64_CONTEXT context{};
    context.ContextFlags = kWow64ContextFlags;
    if (!Wow64GetThreadContext(thread, &context)) return false;
    PutRegisters(context, registers);
    context.ContextFlags = kWow64ContextFlags;
    return Wow64SetThreadContext(thread, &context) != FALSE;
}
#else
// A 32-bit tool's own context of a thread is the 32-bit one: there is no other to ask for.
std::optional<DebugRegisters> GetWow64(HANDLE) { return std::nullopt; }
bool SetWow64(HANDLE, const DebugRegisters&) { return false; }
#endif

}  // namespace

bool Win32ThreadHandle::Suspend() { return SuspendThread(thread_.Get()) != kSuspendFailed; }

bool Win32ThreadHandle::Resume() { return ResumeThread(thread_.Get()) != kSuspendFailed; }

std::optional<DebugRegisters> Win32ThreadHandle::GetDebugRegisters(ThreadContextKind kind) {
    return kind == ThreadContextKind::Wow64 ? GetWow64(thread_.Get()) : GetNative(thread_.Get());
}

bool Win32ThreadHandle::SetDebugRegisters(ThreadContextKind kind, const DebugRegisters& registers) {
    return kind == ThreadContextKind::Wow64 ? SetWow64(thread_.Get(), registers) : SetNative(thread_.Get(), registers);
}

std::optional<std::uint32_t> Win32ThreadHandle::OwnerProcessId() {
    const DWORD owner = GetProcessIdOfThread(thread_.Get());
    if (owner == 0) return std::nullopt;
    return owner;
}

std::optional<std::vector<std::uint64_t>> Win32ThreadHandle::CodePositions() {
    AlignedContext aligned{};
    CONTEXT& context = aligned.context;
    context.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(thread_.Get(), &context)) return std::nullopt;
#if defined(_WIN64)
    std::vector<std::uint64_t> positions = {context.Rip};
    // A WOW64 thread also runs on in its 32-bit code; a native thread has no such context.
    WOW64_CONTEXT wow64{};
    wow64.ContextFlags = WOW64_CONTEXT_CONTROL;
    if (Wow64GetThreadContext(thread_.Get(), &wow64)) positions.push_back(wow64.Eip);
    return positions;
#else
    return std::vector<std::uint64_t>{context.Eip};
#endif
}

}  // namespace corvalent::win32
