#include "target/memory_access.h"

#include <new>
#include <utility>

#include "core/log.h"

namespace corvalent {
namespace {

constexpr std::uint32_t kReadAccess = access::kProcessVmOperation | access::kProcessVmRead;
constexpr std::uint32_t kWriteAccess = access::kProcessVmOperation | access::kProcessVmWrite;

// Calls `visit` for every thread of the process in the system's thread
// snapshot; false when the snapshot could not be taken.
template <typename Visit>
bool ForEachThreadOf(TargetAccess& system, std::uint32_t pid, Visit visit) {
    const auto threads = system.ThreadSnapshot();
    if (!threads) return false;
    for (const ThreadEntry& thread : *threads)
        if (thread.ownerProcessId == pid) visit(thread.threadId);
    return true;
}

}  // namespace

bool SetProcessThreadsSuspended(TargetAccess& system, std::uint32_t pid, bool suspend) {
    bool all = true;
    const bool walked = ForEachThreadOf(system, pid, [&](std::uint32_t threadId) {
        const auto thread = system.OpenThread(threadId, access::kThreadSuspendResume);
        if (!thread || !(suspend ? thread->Suspend() : thread->Resume())) all = false;
    });
    return walked && all;
}

bool ResumeProcessThreads(TargetAccess& system, std::uint32_t pid) { return SetProcessThreadsSuspended(system, pid, false); }

SuspendedThreads SuspendProcessThreads(TargetAccess& system, std::uint32_t pid) {
    SuspendedThreads suspended;
    const bool walked = ForEachThreadOf(system, pid, [&](std::uint32_t threadId) {
        auto thread = system.OpenThread(threadId, access::kThreadSuspendResume);
        if (thread && thread->Suspend()) {
            suspended.threads_.push_back(std::move(thread));
        } else {
            suspended.complete_ = false;
        }
    });
    if (!walked) suspended.complete_ = false;
    return suspended;
}

SuspendedThreads& SuspendedThreads::operator=(SuspendedThreads&& other) noexcept {
    if (this != &other) {
        Resume();
        threads_ = std::move(other.threads_);
        complete_ = other.complete_;
        other.threads_.clear();
    }
    return *this;
}

void SuspendedThreads::Resume() {
    for (const auto& thread : threads_) thread->Resume();
    threads_.clear();
}

TargetReadScope::TargetReadScope(TargetAccess& system, ProcessRef process, bool suspend)
    : suspendRequested_(suspend) {
    if (suspend) suspended_ = SuspendProcessThreads(system, process.Pid);
}

bool TargetReadScope::Finish() {
    const bool completeSuspension = suspendRequested_ && suspended_.Complete();
    if (finished_) return completeSuspension;
    finished_ = true;
    suspended_.Resume();
    return completeSuspension;
}

std::unique_ptr<MemoryCopy> MakeMemoryCopy(std::uint64_t size) {
    if (size == 0 || size > SIZE_MAX) return nullptr;
    // calloc hands large blocks out as fresh zero pages without writing them.
    MemoryCopy::Storage bytes(static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(size), 1)));
    if (bytes == nullptr) return nullptr;
    return std::unique_ptr<MemoryCopy>(new (std::nothrow) MemoryCopy(std::move(bytes), static_cast<std::size_t>(size)));
}

std::unique_ptr<MemoryCopy> ReadTargetRegion(TargetAccess& system, ProcessRef process, std::uint64_t address,
                                             std::uint64_t size) {
    const auto handle = system.OpenProcess(process.Pid, kReadAccess);
    if (!handle) {
        LogErrorFmt("Error opening [%d] %s for reading...", process.Pid, process.Name);
        return nullptr;
    }
    std::unique_ptr<MemoryCopy> copy = MakeMemoryCopy(size);
    if (!copy || !handle->Read(address, copy->Bytes())) {
        LogErrorFmt(AddressFormat("[%d] %s :: Error reading 0x%.8x [%d]...", process.Is64), process.Pid, process.Name, address, size);
        return nullptr;
    }
    return copy;
}

std::uint32_t ReadTargetDword(TargetAccess& system, ProcessRef process, std::uint64_t address) {
    const auto handle = system.OpenProcess(process.Pid, kReadAccess);
    if (!handle) {
        LogErrorFmt("Error opening [%d] %s for reading...", process.Pid, process.Name);
        return 0;
    }
    std::uint8_t bytes[4] = {};
    if (!handle->Read(address, bytes)) return 0;
    return static_cast<std::uint32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                      (static_cast<std::uint32_t>(bytes[3]) << 24));
}

bool WriteTargetMemory(TargetAccess& system, ProcessRef process, std::uint64_t address,
                       std::span<const std::uint8_t> bytes) {
    const auto handle = system.OpenProcess(process.Pid, kWriteAccess);
    if (!handle) {
        LogErrorFmt("Error opening [%d] %s for writing...", process.Pid, process.Name);
        return false;
    }
    std::uint32_t oldProtect = 0;
    const bool unprotected = NtSuccess(handle->NativeProtect(address, bytes.size(), memory::kExecuteReadWrite, oldProtect));
    std::uint64_t written = 0;
    const bool wrote = unprotected && NtSuccess(handle->NativeWrite(address, bytes, written)) && written == bytes.size();
    if (!wrote) LogErrorFmt(AddressFormat("Error writing memory to 0x%.8x ([%d] %s)", process.Is64), address, process.Pid, process.Name);
    if (unprotected) {
        std::uint32_t ignored = 0;
        handle->NativeProtect(address, bytes.size(), oldProtect, ignored);
    }
    return wrote;
}

}  // namespace corvalent
