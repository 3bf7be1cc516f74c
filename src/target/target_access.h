#pragma once
// The one seam between the portable engine and the operating system: every
// service the discovery and the scanners need from the system goes through
// this class. The Win32 implementation lives in win32/; the native tests use a
// simulated target.
//
// Conventions: addresses are 64-bit values whatever the target's bitness;
// a failing call leaves its outputs untouched and reports failure through an
// empty result or a false/negative status; handles are objects that close
// themselves.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvalent {

// Native status values: success when, read as a signed 32-bit number, not negative.
using NtStatus = std::int32_t;
inline bool NtSuccess(NtStatus status) { return status >= 0; }

// Access rights, with the values the system uses.
namespace access {
inline constexpr std::uint32_t kProcessVmOperation = 0x0008;
inline constexpr std::uint32_t kProcessVmRead = 0x0010;
inline constexpr std::uint32_t kProcessVmWrite = 0x0020;
inline constexpr std::uint32_t kProcessQueryInformation = 0x0400;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr std::uint32_t kThreadSuspendResume = 0x0002;
inline constexpr std::uint32_t kThreadGetContext = 0x0008;
inline constexpr std::uint32_t kThreadSetContext = 0x0010;
inline constexpr std::uint32_t kThreadQueryInformation = 0x0040;
inline constexpr std::uint32_t kThreadQueryLimited = 0x0800;
}  // namespace access

// Memory region types, states and protections, with the values the system uses.
namespace memory {
inline constexpr std::uint32_t kCommit = 0x1000;
inline constexpr std::uint32_t kReserve = 0x2000;
inline constexpr std::uint32_t kFree = 0x10000;
inline constexpr std::uint32_t kPrivate = 0x20000;
inline constexpr std::uint32_t kMapped = 0x40000;
inline constexpr std::uint32_t kImage = 0x1000000;
inline constexpr std::uint32_t kNoAccess = 0x01;
inline constexpr std::uint32_t kReadOnly = 0x02;
inline constexpr std::uint32_t kReadWrite = 0x04;
inline constexpr std::uint32_t kWriteCopy = 0x08;
inline constexpr std::uint32_t kExecute = 0x10;
inline constexpr std::uint32_t kExecuteRead = 0x20;
inline constexpr std::uint32_t kExecuteReadWrite = 0x40;
inline constexpr std::uint32_t kExecuteWriteCopy = 0x80;
inline constexpr std::uint32_t kGuard = 0x100;
inline constexpr std::uint32_t kNoCache = 0x200;
inline constexpr std::uint32_t kWriteCombine = 0x400;
}  // namespace memory

// The answer of a region query (MEMORY_BASIC_INFORMATION).
struct MemoryRegion {
    std::uint64_t base = 0;
    std::uint64_t allocationBase = 0;
    std::uint32_t allocationProtect = 0;
    std::uint64_t size = 0;
    std::uint32_t state = 0;
    std::uint32_t protect = 0;
    std::uint32_t type = 0;
};

// What the system's process snapshot says of one thread.
struct ThreadStatus {
    std::uint32_t threadId = 0;
    std::uint32_t state = 0;       // the scheduler's thread state (5: waiting)
    std::uint32_t waitReason = 0;  // what a waiting thread waits for, in the system's numbering
};

// One process of the system's process snapshot.
struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string imageName;  // as the snapshot gives it; empty for the idle process
    std::vector<std::uint32_t> threadIds;  // in snapshot order
    std::vector<ThreadStatus> threads;     // the same threads with their states
};

struct ProcessSnapshot {
    NtStatus status = 0;  // of the last query
    std::vector<ProcessEntry> processes;
};

// One module of the loader's module snapshot of a process.
struct ModuleEntry {
    std::string name;  // file name
    std::string path;  // as the loader reports it (device, \??\, \SystemRoot\ or drive-letter form)
    std::uint64_t base = 0;
    std::uint64_t size = 0;
};

// One thread of the system's thread snapshot.
struct ThreadEntry {
    std::uint32_t threadId = 0;
    std::uint32_t ownerProcessId = 0;
};

struct DebugRegisters {
    std::uint64_t dr[4] = {};
    std::uint64_t dr7 = 0;
};

// A thread's instruction pointer and general registers, in the width of one
// of its register sets: rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8 to r15 in
// the processor's numbering (for a 32-bit set eax to edi in the first eight).
struct ThreadRegisters {
    std::uint64_t instruction = 0;
    std::array<std::uint64_t, 16> general{};

    std::uint64_t Stack() const { return general[4]; }
    std::uint64_t Frame() const { return general[5]; }
};

// An open process. Closed when the object goes.
class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;

    // The region containing `address`; nothing beyond the address space.
    virtual std::optional<MemoryRegion> Query(std::uint64_t address) = 0;
    // Reads the whole range or fails as a whole.
    virtual bool Read(std::uint64_t address, std::span<std::uint8_t> buffer) = 0;
    // Changes the protection of a range; the previous protection, or nothing.
    virtual std::optional<std::uint32_t> Protect(std::uint64_t address, std::uint64_t size, std::uint32_t protect) = 0;
    // The native protection change and write, with their raw statuses.
    virtual NtStatus NativeProtect(std::uint64_t address, std::uint64_t size, std::uint32_t protect,
                                   std::uint32_t& oldProtect) = 0;
    virtual NtStatus NativeWrite(std::uint64_t address, std::span<const std::uint8_t> bytes,
                                 std::uint64_t& written) = 0;
    // The device-form name of the file mapped at `address`, or nothing.
    virtual std::optional<std::string> MappedFileName(std::uint64_t address) = 0;
    // The device-form path of the process's image file, or nothing.
    virtual std::optional<std::string> ImageFileName() = 0;
    // Whether the process runs under WOW64; nothing when the query fails.
    virtual std::optional<bool> IsWow64() = 0;
    // The address of the loader data the process environment block points to.
    virtual std::optional<std::uint64_t> LoaderDataAddress() = 0;
    // The address of the API-set map the process environment block points to
    // (0 where the system has none).
    virtual std::optional<std::uint64_t> ApiSetMapAddress() = 0;
    // The address of the process environment block in the system's own word
    // size: for a WOW64 process seen from a 64-bit tool, its 64-bit block.
    virtual std::optional<std::uint64_t> PebAddress() = 0;
    // The answer of the WOW64 query (ProcessWow64Information): 0 for a
    // process that does not run under WOW64; otherwise, on Windows, the
    // address of its 32-bit process environment block.
    virtual std::optional<std::uint64_t> Wow64Information() = 0;
    // For each 4 KB page from `address` on: whether it is resident and still
    // shared with the section of its image file, so that the process never
    // wrote it (QueryWorkingSetEx). Nothing when the query fails (Wine answers
    // it with an error): then nothing is known of any page.
    virtual std::optional<std::vector<bool>> PagesSharedWithFile(std::uint64_t address, std::uint64_t pages) = 0;
};

// Which register set of a thread: its own, in the system's word size, or,
// for a thread of a WOW64 process seen from a 64-bit tool, the 32-bit set its
// program's code runs with.
enum class ThreadContextKind { Native, Wow64 };

// An open thread. Closed when the object goes.
class ThreadHandle {
public:
    virtual ~ThreadHandle() = default;
    virtual bool Suspend() = 0;
    virtual bool Resume() = 0;
    virtual std::optional<DebugRegisters> GetDebugRegisters(ThreadContextKind kind) = 0;
    virtual bool SetDebugRegisters(ThreadContextKind kind, const DebugRegisters& registers) = 0;
    // The instruction pointer and general registers of the register set of
    // that kind, in its width (the handle needs kThreadGetContext; read them
    // while the thread is suspended: the instruction pointer is where it goes
    // on running when resumed). Nothing when they cannot be read, and for
    // Wow64 when the thread has no 32-bit set.
    virtual std::optional<ThreadRegisters> GetRegisters(ThreadContextKind kind) = 0;
    // Where the thread started: the start routine its creator gave (the
    // handle needs kThreadQueryInformation); nothing when the query fails.
    virtual std::optional<std::uint64_t> StartAddress() = 0;
    // The process the thread belongs to (the handle needs kThreadQueryLimited); nothing when unknown.
    virtual std::optional<std::uint32_t> OwnerProcessId() = 0;
};

// A clean copy of an image file laid out as the loader maps it, private to the
// scanner and writable (it is relocated in place). Released with the object.
class CleanImageView {
public:
    virtual ~CleanImageView() = default;
    virtual std::span<std::uint8_t> Bytes() = 0;
};

// Why a clean image could not be mapped.
struct MapFailure {
    bool fileOpened = false;  // false: the file could not be opened (nothing to report)
    NtStatus sectionStatus = 0;  // the section creation's status when it failed, else 0
    NtStatus viewStatus = 0;     // the view mapping's status when it failed, else 0
    bool readOnly = false;       // the view could not be made writable (relocating it would fault)
};

// The parts of the tool's own process environment block the version check reads.
struct OsVersionFields {
    bool ntFamily = true;  // false: the data-segment selector says the system is no NT
    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    std::uint16_t buildNumber = 0;
    std::uint32_t platformId = 0;
};

// The Windows and system directories, in drive-letter form without a
// trailing backslash (for example C:\WINDOWS and C:\WINDOWS\system32).
struct SystemDirectories {
    std::string windows;
    std::string system;
    // The 32-bit system directory of a 64-bit system (C:\WINDOWS\SysWOW64);
    // empty where there is none.
    std::string systemWow64;
};

// What tells one version of a file from another without reading it.
struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t lastWrite = 0;  // the system's time of the last write
    bool operator==(const FileStamp&) const = default;
};

// What writing a file gave.
enum class FileWriteStatus {
    Written,
    Exists,  // a file or folder of that name is there and was not to be replaced: nothing written
    Failed,  // nothing is left behind
};

class TargetAccess {
public:
    virtual ~TargetAccess() = default;

    // Processes and threads.
    virtual ProcessSnapshot QueryProcesses() = 0;
    virtual std::optional<std::vector<ThreadEntry>> ThreadSnapshot() = 0;
    // The ids of the process snapshot (Toolhelp), first entry included; nothing when it fails.
    virtual std::optional<std::vector<std::uint32_t>> ProcessIdSnapshot() = 0;
    virtual std::optional<std::vector<ModuleEntry>> ModuleSnapshot(std::uint32_t pid) = 0;
    virtual std::unique_ptr<ProcessHandle> OpenProcess(std::uint32_t pid, std::uint32_t rights) = 0;
    virtual std::unique_ptr<ThreadHandle> OpenThread(std::uint32_t threadId, std::uint32_t rights) = 0;
    // Whether the tool itself is a 64-bit program.
    virtual bool ToolIs64Bit() const = 0;
    virtual std::uint32_t CurrentProcessId() const = 0;
    virtual std::uint32_t CurrentThreadId() const = 0;

    // The tool's own host.
    virtual OsVersionFields ReadOsVersionFields() = 0;
    virtual std::optional<bool> IsCurrentProcessWow64() = 0;  // nothing when the query fails
    virtual bool EnablePrivilege(const std::string& name, bool enable) = 0;

    // Files on the scanner's own machine (paths in drive-letter form).
    // The device name a drive letter stands for (\Device\HarddiskVolume1 for
    // 'C'), or nothing when the letter is not in use.
    virtual std::optional<std::string> DosDeviceName(char driveLetter) const = 0;
    virtual SystemDirectories GetSystemDirectories() const = 0;
    virtual bool FileExists(const std::string& path) const = 0;
    // The file's size and time of last write; nothing when it cannot be queried.
    virtual std::optional<FileStamp> StampOf(const std::string& path) const = 0;
    // The whole file, read while others may not write it; nothing when it
    // cannot be opened or read.
    virtual std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) const = 0;
    // Maps the file as an executable image into the tool's own process.
    virtual std::unique_ptr<CleanImageView> MapCleanImage(const std::string& path, MapFailure& failure) = 0;
    // Creates a file with these bytes; an existing file is replaced only when
    // `replace` is set. A write that fails part-way removes what it wrote.
    virtual FileWriteStatus WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes, bool replace) = 0;
    // Creates a folder whose parent exists; true when it is there afterwards.
    virtual bool CreateFolder(const std::string& path) = 0;
};

}  // namespace corvalent
