#pragma once
// An open thread of the Win32 seam.

#include <utility>

#include "target/target_access.h"
#include "target/win32/unique_handle.h"

namespace corvalent::win32 {

class Win32ThreadHandle final : public ThreadHandle {
public:
    explicit Win32ThreadHandle(UniqueHandleOrNull thread) : thread_(std::move(thread)) {}

    bool Suspend() override;
    bool Resume() override;
    std::optional<DebugRegisters> GetDebugRegisters(ThreadContextKind kind) override;
    bool SetDebugRegisters(ThreadContextKind kind, const DebugRegisters& registers) override;
    std::optional<std::uint32_t> OwnerProcessId() override;
    std::optional<ThreadRegisters> GetRegisters(ThreadContextKind kind) override;
    std::optional<std::uint64_t> StartAddress() override;

private:
    UniqueHandleOrNull thread_;
};

}  // namespace corvalent::win32
