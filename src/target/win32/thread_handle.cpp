#include "target/win32/thread_handle.h"

#include <windows.h>

#include "target/win32/address.h"
#include "target/win32/native_api.h"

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

std::optional<ThreadRegisters> GeneralNative(HANDLE thread) {
    AlignedContext aligned{};
    CONTEXT& context = aligned.context;
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (!GetThreadContext(thread, &context)) return std::nullopt;
    ThreadRegisters registers;
#if defined(_WIN64)
    registers.instruction = context.Rip;
    registers.general = {context.Rax, context.Rcx, context.Rdx, context.Rbx, context.Rsp, context.Rbp,
                         context.Rsi, context.Rdi, context.R8,  context.R9,  context.R10, context.R11,
                         context.R12, context.R13, context.R14, context.R15};
#else
    registers.instruction = context.Eip;
    registers.general = {context.Eax, context.Ecx, context.Edx, context.Ebx,
                         context.Esp, context.Ebp, context.Esi, context.Edi};
#endif
    return registers;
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

// The 32-bit set a WOW64 thread's program code runs with; a native thread has none.
std::optional<ThreadRegisters> GeneralWow64(HANDLE thread) {
    WOW64_CONTEXT context{};
    context.ContextFlags = WOW64_CONTEXT_CONTROL | WOW64_CONTEXT_INTEGER;
    if (!Wow64GetThreadContext(thread, &context)) return std::nullopt;
    ThreadRegisters registers;
    registers.instruction = context.Eip;
    registers.general = {context.Eax, context.Ecx, context.Edx, context.Ebx,
                         context.Esp, context.Ebp, context.Esi, context.Edi};
    return registers;
}
#else
// A 32-bit tool's own context of a thread is the 32-bit one: there is no other to ask for.
std::optional<DebugRegisters> GetWow64(HANDLE) { return std::nullopt; }
bool SetWow64(HANDLE, const DebugRegisters&) { return false; }
std::optional<ThreadRegisters> GeneralWow64(HANDLE) { return std::nullopt; }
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

std::optional<ThreadRegisters> Win32ThreadHandle::GetRegisters(ThreadContextKind kind) {
    return kind == ThreadContextKind::Wow64 ? GeneralWow64(thread_.Get()) : GeneralNative(thread_.Get());
}

std::optional<std::uint64_t> Win32ThreadHandle::StartAddress() {
    void* start = nullptr;
    const NtStatus status = native::QueryInformationThread(thread_.Get(), native::kThreadQuerySetWin32StartAddress,
                                                           &start, sizeof start, nullptr);
    if (!NtSuccess(status)) return std::nullopt;
    return ToAddress(start);
}

}  // namespace corvalent::win32
