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
#else
constexpr DWORD kContextFlags =
    CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT | CONTEXT_DEBUG_REGISTERS;
static_assert(kContextFlags == 0x1001F);
#endif

// The system requires a 16-byte aligned context on x86_64.
struct alignas(16) AlignedContext {
    CONTEXT context;
};

}  // namespace

bool Win32ThreadHandle::Suspend() { return SuspendThread(thread_.Get()) != kSuspendFailed; }

bool Win32ThreadHandle::Resume() { return ResumeThread(thread_.Get()) != kSuspendFailed; }

std::optional<DebugRegisters> Win32ThreadHandle::GetDebugRegisters() {
    AlignedContext aligned{};
    CONTEXT& context = aligned.context;
    context.ContextFlags = kContextFlags;
    if (!GetThreadContext(thread_.Get(), &context)) return std::nullopt;
    DebugRegisters registers;
    registers.dr[0] = context.Dr0;
    registers.dr[1] = context.Dr1;
    registers.dr[2] = context.Dr2;
    registers.dr[3] = context.Dr3;
    registers.dr7 = context.Dr7;
    return registers;
}

bool Win32ThreadHandle::SetDebugRegisters(const DebugRegisters& registers) {
    AlignedContext aligned{};
    CONTEXT& context = aligned.context;
    context.ContextFlags = kContextFlags;
    if (!GetThreadContext(thread_.Get(), &context)) return false;
    using Register = decltype(context.Dr0);
    context.Dr0 = static_cast<Register>(registers.dr[0]);
    context.Dr1 = static_cast<Register>(registers.dr[1]);
    context.Dr2 = static_cast<Register>(registers.dr[2]);
    context.Dr3 = static_cast<Register>(registers.dr[3]);
    context.Dr7 = static_cast<Register>(registers.dr7);
    context.ContextFlags = kContextFlags;  // the read may have added flags of its own
    return SetThreadContext(thread_.Get(), &context) != FALSE;
}

std::optional<std::uint32_t> Win32ThreadHandle::OwnerProcessId() {
    const DWORD owner = GetProcessIdOfThread(thread_.Get());
    if (owner == 0) return std::nullopt;
    return owner;
}

std::optional<ThreadRegisters> Win32ThreadHandle::GetRegisters() {
    AlignedContext aligned{};
    CONTEXT& context = aligned.context;
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (!GetThreadContext(thread_.Get(), &context)) return std::nullopt;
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

std::optional<std::uint64_t> Win32ThreadHandle::StartAddress() {
    void* start = nullptr;
    const NtStatus status = native::QueryInformationThread(thread_.Get(), native::kThreadQuerySetWin32StartAddress,
                                                           &start, sizeof start, nullptr);
    if (!NtSuccess(status)) return std::nullopt;
    return ToAddress(start);
}

}  // namespace corvalent::win32
