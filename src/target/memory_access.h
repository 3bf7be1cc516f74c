#pragma once
// Every access to another process's memory and threads: suspending its
// threads, reading regions and values, and writing across a temporary
// protection change. (Reading around guarded pages: region_reader.h.)
// Each operation opens what it needs with the narrowest rights, closes it
// before it returns, logs its failures and returns a neutral result.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "target/target_access.h"

namespace corvalent {

// The process an operation works on, as the log names it.
struct ProcessRef {
    std::uint32_t Pid = 0;
    std::string_view Name;
    bool Is64 = false;  // a 64-bit process: addresses are shown with 16 digits
};

// A copy of target memory, owned by the scanner. It starts zeroed, and pages
// no read reaches are never touched: a copy that leaves parts of a module
// out costs memory only for what was read.
class MemoryCopy {
public:
    std::span<std::uint8_t> Bytes() { return {bytes_.get(), size_}; }
    std::span<const std::uint8_t> Bytes() const { return {bytes_.get(), size_}; }
    std::size_t Size() const { return size_; }

private:
    struct Free {
        void operator()(std::uint8_t* bytes) const { std::free(bytes); }
    };
    using Storage = std::unique_ptr<std::uint8_t[], Free>;
    MemoryCopy(Storage bytes, std::size_t size) : bytes_(std::move(bytes)), size_(size) {}
    friend std::unique_ptr<MemoryCopy> MakeMemoryCopy(std::uint64_t size);

    Storage bytes_;
    std::size_t size_;
};

// A copy of `size` bytes, or nothing when it is empty or cannot be allocated.
std::unique_ptr<MemoryCopy> MakeMemoryCopy(std::uint64_t size);

// Suspends or resumes every thread the system's thread snapshot lists for the
// process; true when every such thread was handled (also when there is none).
bool SetProcessThreadsSuspended(TargetAccess& system, std::uint32_t pid, bool suspend);
bool ResumeProcessThreads(TargetAccess& system, std::uint32_t pid);

// A suspended thread that would go on running in a range, or of which that
// cannot be told.
struct ThreadInRange {
    std::uint32_t threadId = 0;
    bool positionUnknown = false;  // its context cannot be read
};

// The threads of a process that one suspension suspended. They are resumed,
// each exactly once and no other thread, by Resume() or when the object goes.
class SuspendedThreads {
public:
    SuspendedThreads() = default;
    SuspendedThreads(SuspendedThreads&&) noexcept = default;
    SuspendedThreads& operator=(SuspendedThreads&& other) noexcept;
    ~SuspendedThreads() { Resume(); }

    // True when every thread of the process was suspended.
    bool Complete() const { return complete_; }
    std::size_t Count() const { return threads_.size(); }
    // The threads that could not be opened or suspended, in snapshot order.
    const std::vector<std::uint32_t>& Missed() const { return missed_; }
    // The first suspended thread that goes on running inside [address,
    // address + size) when resumed, or whose position cannot be read (the
    // suspension must have asked for kThreadGetContext).
    std::optional<ThreadInRange> ThreadInside(std::uint64_t address, std::uint64_t size) const;
    void Resume();

private:
    struct Suspended {
        std::uint32_t id;
        std::unique_ptr<ThreadHandle> handle;
    };
    friend SuspendedThreads SuspendProcessThreads(TargetAccess& system, std::uint32_t pid, std::uint32_t extraRights);
    std::vector<Suspended> threads_;
    std::vector<std::uint32_t> missed_;
    bool complete_ = true;
};
// Suspends every thread of the process; `extraRights` are asked for besides
// kThreadSuspendResume (kThreadGetContext to look at where they stand).
SuspendedThreads SuspendProcessThreads(TargetAccess& system, std::uint32_t pid, std::uint32_t extraRights = 0);

// Suspends the target's threads when asked, for the span of a few reads;
// undone by Finish() or when the object goes, however the reads ended.
class TargetReadScope {
public:
    TargetReadScope(TargetAccess& system, ProcessRef process, bool suspend);
    TargetReadScope(const TargetReadScope&) = delete;
    TargetReadScope& operator=(const TargetReadScope&) = delete;
    ~TargetReadScope() { Finish(); }

    // Resumes the threads. True when the suspension was asked for and
    // suspended every thread.
    bool Finish();

private:
    bool suspendRequested_;
    bool finished_ = false;
    SuspendedThreads suspended_;
};

// A fresh copy of [address, address + size) of the target, or nothing.
std::unique_ptr<MemoryCopy> ReadTargetRegion(TargetAccess& system, ProcessRef process, std::uint64_t address,
                                             std::uint64_t size);
// The 32-bit value at the address, 0 when it cannot be read.
std::uint32_t ReadTargetDword(TargetAccess& system, ProcessRef process, std::uint64_t address);
// What a write changes: code is made writable as PAGE_EXECUTE_READWRITE;
// data as PAGE_READWRITE, unless its page is executable (taking the execute
// right away, even for a moment, would fault a thread running there).
enum class WriteKind { Code, Data };

// Writes the bytes across a temporary protection change; true when all bytes
// were written. The previous protection is put back.
bool WriteTargetMemory(TargetAccess& system, ProcessRef process, std::uint64_t address,
                       std::span<const std::uint8_t> bytes, WriteKind kind = WriteKind::Code);

}  // namespace corvalent
