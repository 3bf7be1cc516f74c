#include "target/memory_access.h"

#include <new>
#include <utility>

#include "core/log.h"

namespace corvalent {
namespace {

constexpr std::uint32_t kReadAccess = access::kProcessVmOperation | access::kProcessVmRead;
constexpr std::uint32_t kWriteAccess = access::kProcessVmOperation | access::kProcessVmWrite;
constexpr std::uint32_t kExecutable =
    memory::kExecute | memory::kExecuteRead | memory::kExecuteReadWrite | memory::kExecuteWriteCopy;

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

SuspendedThreads SuspendProcessThreads(TargetAccess& system, std::uint32_t pid, std::uint32_t extraRights) {
    SuspendedThreads suspended;
    const bool walked = ForEachThreadOf(system, pid, [&](std::uint32_t threadId) {
        auto thread = system.OpenThread(threadId, access::kThreadSuspendResume | extraRights);
        if (thread && thread->Suspend()) {
            suspended.threads_.push_back({threadId, std::move(thread)});
        } else {
            suspended.missed_.push_back(threadId);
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
        missed_ = std::move(other.missed_);
        complete_ = other.complete_;
        other.threads_.clear();
    }
    return *this;
}

std::optional<ThreadInRange> SuspendedThreads::ThreadInside(std::uint64_t address, std::uint64_t size) const {
    const auto inside = [&](std::uint64_t position) { return position >= address && position - address < size; };
    for (const Suspended& thread : threads_) {
        const auto native = thread.handle->GetRegisters(ThreadContextKind::Native);
        if (!native) return ThreadInRange{thread.id, true};
        // A WOW64 thread also goes on in its 32-bit code; a native thread has no such set.
        const auto wow64 = thread.handle->GetRegisters(ThreadContextKind::Wow64);
        if (inside(native->instruction) || (wow64 && inside(wow64->instruction))) return ThreadInRange{thread.id, false};
    }
    return std::nullopt;
}

void SuspendedThreads::Resume() {
    for (const Suspended& thread : threads_) thread.handle->Resume();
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
                       std::span<const std::uint8_t> bytes, WriteKind kind) {
    const std::uint32_t rights = kind == WriteKind::Data ? kWriteAccess | access::kProcessQueryInformation : kWriteAccess;
    const auto handle = system.OpenProcess(process.Pid, rights);
    if (!handle) {
        LogErrorFmt("Error opening [%d] %s for writing...", process.Pid, process.Name);
        return false;
    }
    std::uint32_t writable = memory::kExecuteReadWrite;
    if (kind == WriteKind::Data) {
        const auto region = handle->Query(address);
        writable = region && (region->protect & kExecutable) != 0 ? memory::kExecuteReadWrite : memory::kReadWrite;
    }
    std::uint32_t oldProtect = 0;
    const bool unprotected = NtSuccess(handle->NativeProtect(address, bytes.size(), writable, oldProtect));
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
