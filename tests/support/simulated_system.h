#pragma once
// The simulated operating system the native tests run the engine against:
// processes with threads and a sparse address space of regions, images laid
// out from real PE files, mapped files, page-file sections, debug registers,
// files, and switches for failures (access denied, unreadable pages, refused
// writes, processes that are gone).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/image_section.h"
#include "target/target_access.h"

namespace corvalent::testing {

struct SimRegion {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::uint64_t allocationBase = 0;
    std::uint32_t allocationProtect = 0;
    std::uint32_t state = memory::kCommit;
    std::uint32_t protect = memory::kReadWrite;
    std::uint32_t type = memory::kPrivate;
    std::string mappedFile;     // device-form name of the mapped file; empty for private and page-file memory
    bool unreadable = false;    // reads touching it fail (as a page that is not committed)
    bool writeRefused = false;  // writes touching it fail
    std::vector<std::uint8_t> bytes;  // `size` bytes when committed
};

struct SimThread {
    std::uint32_t id = 0;
    std::uint32_t suspendCount = 0;
    DebugRegisters registers;
    std::optional<DebugRegisters> wow64Registers;  // the 32-bit set of a thread of a WOW64 process
    ThreadRegisters context;                       // what GetRegisters answers for the native set
    std::optional<ThreadRegisters> wow64Context;   // and for the 32-bit set of a thread of a WOW64 process
    std::optional<std::uint64_t> start;            // what StartAddress answers; nothing: the query fails
    std::uint32_t state = 5;                       // waiting
    std::uint32_t waitReason = 6;                  // UserRequest
    // Called at every suspension (a test may change the thread or its process meanwhile).
    std::function<void()> onSuspend;
    bool openFails = false;
    bool suspendFails = false;
    bool contextFails = false;
    int suspendCalls = 0;
    int resumeCalls = 0;
};

class SimProcess {
public:
    std::uint32_t pid = 0;
    std::string name;
    std::string imageDevicePath;  // what the image-path query answers; empty: the query fails
    bool openDenied = false;      // no right at all can be had
    bool readDenied = false;      // PROCESS_VM_READ cannot be had
    bool fullQueryDenied = false; // only the limited query right can be had (a protected process)
    bool gone = false;            // ended: every open fails
    std::optional<bool> wow64 = false;  // nothing: the WOW64 query fails
    std::optional<std::uint64_t> wow64Information = 0;  // ProcessWow64Information's answer; nothing: it fails
    std::optional<std::uint64_t> peb;                   // the native environment block; nothing: the query fails
    // Whether the working-set query answers (Windows) or fails (Wine). When
    // it answers, a page of an image is shared with its file until a write
    // through WriteBytes or a process handle makes it the process's own.
    bool workingSetAnswers = false;
    std::set<std::uint64_t> writtenPages;
    int moduleSnapshotFailures = 0;     // this many module snapshots fail before one succeeds
    std::optional<std::uint64_t> loaderData;
    std::uint64_t apiSetMap = 0;  // where the API-set map lies; 0: the system has none
    std::vector<SimThread> threads;
    std::vector<ModuleEntry> modules;  // the loader's module snapshot
    // Called before every region query (a test may change the address space mid-walk).
    std::function<void(std::uint64_t address)> onQuery;
    // Called at every module snapshot of the process.
    std::function<void()> onModuleSnapshot;
    // Called before every read through a process handle (a test may free memory mid-walk).
    std::function<void(std::uint64_t address, std::uint64_t size)> onRead;
    // Called at every protection change through a process handle, with the protection asked for.
    std::function<void(std::uint64_t address, std::uint64_t size, std::uint32_t protect)> onProtect;

    // Adds a region; the caller gives it bytes or it is zero-filled.
    SimRegion& AddRegion(SimRegion region);
    SimRegion* RegionAt(std::uint64_t address);
    const SimRegion* RegionAt(std::uint64_t address) const;
    void RemoveRegion(std::uint64_t base);

    // Lays a PE file out as an image at `base`, relocated there, as one image
    // region per section (and one for the headers); with a loader entry unless
    // `hidden`. Returns the image's size.
    std::uint64_t MapImage(std::uint64_t base, const std::vector<std::uint8_t>& file, const std::string& dosPath,
                           bool hidden = false);

    // Reads or writes target memory directly (test set-up and checks).
    bool ReadBytes(std::uint64_t address, std::span<std::uint8_t> out) const;
    bool WriteBytes(std::uint64_t address, std::span<const std::uint8_t> bytes);
    template <typename T>
    T Read(std::uint64_t address) const {
        T value{};
        ReadBytes(address, {reinterpret_cast<std::uint8_t*>(&value), sizeof value});
        return value;
    }
    template <typename T>
    bool Write(std::uint64_t address, const T& value) {
        return WriteBytes(address, {reinterpret_cast<const std::uint8_t*>(&value), sizeof value});
    }

    // Splits regions so that [address, address + size) starts and ends on region bounds.
    void SplitAt(std::uint64_t address);

    std::map<std::uint64_t, SimRegion> regions;  // by base
    int guardsConsumed = 0;                      // reads that hit a guarded page and spent its guard
    std::uint64_t addressLimit = 0x7FFF0000;     // queries at or above fail
};

class SimulatedSystem : public TargetAccess {
public:
    SimulatedSystem();

    SimProcess& AddProcess(std::uint32_t pid, const std::string& name);
    SimProcess* Process(std::uint32_t pid);
    // Device-form path of a drive-letter path on drive C.
    std::string DevicePath(const std::string& dosPath) const;

    // TargetAccess
    ProcessSnapshot QueryProcesses() override;
    std::optional<std::vector<ThreadEntry>> ThreadSnapshot() override;
    std::optional<std::vector<std::uint32_t>> ProcessIdSnapshot() override;
    std::optional<std::vector<ModuleEntry>> ModuleSnapshot(std::uint32_t pid) override;
    std::unique_ptr<ProcessHandle> OpenProcess(std::uint32_t pid, std::uint32_t rights) override;
    std::unique_ptr<ThreadHandle> OpenThread(std::uint32_t threadId, std::uint32_t rights) override;
    bool ToolIs64Bit() const override { return tool64; }
    std::uint32_t CurrentProcessId() const override { return selfPid; }
    std::uint32_t CurrentThreadId() const override { return selfThreadId; }
    OsVersionFields ReadOsVersionFields() override { return versionFields; }
    std::optional<bool> IsCurrentProcessWow64() override { return selfWow64; }
    bool EnablePrivilege(const std::string& name, bool enable) override;
    std::optional<std::string> DosDeviceName(char driveLetter) const override;
    SystemDirectories GetSystemDirectories() const override { return directories; }
    bool FileExists(const std::string& path) const override;
    std::optional<FileStamp> StampOf(const std::string& path) const override;
    std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) const override;
    std::unique_ptr<CleanImageView> MapCleanImage(const std::string& path, MapFailure& failure) override;
    FileWriteStatus WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes, bool replace) override;
    bool CreateFolder(const std::string& path) override;

    // Files of the simulated machine.
    void AddFile(const std::string& path, std::vector<std::uint8_t> bytes);
    void AddHostFile(const std::string& path, const std::string& hostPath);
    void AddUnreadableFile(const std::string& path);

    std::map<char, std::string> dosDevices;
    SystemDirectories directories;
    bool tool64 = false;
    std::uint32_t selfPid = 4000;
    std::uint32_t selfThreadId = 4004;
    std::optional<bool> selfWow64 = false;
    OsVersionFields versionFields{true, 6, 1, 7601, 2};
    bool privilegeHeld = true;
    NtStatus snapshotStatus = 0;  // a negative value makes the process snapshot fail
    std::map<std::uint32_t, SimProcess> processes;
    mutable std::atomic<int> fileReads = 0;
    std::atomic<int> processOpens = 0;  // every OpenProcess call, granted or not
    std::atomic<int> processReads = 0;  // every read through a process handle, successful or not
    std::vector<std::string> mappedCleanImages;  // these three are guarded by the files' lock while a scan runs
    std::set<std::string> readOnlyCleanImages;  // upper-case paths whose clean view cannot be made writable
    std::set<std::string> folders;              // upper-case paths of the folders created
    std::vector<std::string> writtenFiles;      // every path a write created, in order
    bool writesFail = false;                    // every file write fails

private:
    struct File {
        std::vector<std::uint8_t> bytes;
        std::string hostPath;
        bool unreadable = false;
        std::uint64_t written = 0;  // when it was last written: every write of a file counts on
    };
    // The files and what is made of them: several processes may be scanned at once.
    mutable std::recursive_mutex filesLock_;
    std::map<std::string, File> files_;
    std::uint64_t writes_ = 0;
    std::map<std::string, std::unique_ptr<ImageSection>> sections_;  // image sections by path; null: not an image
};

}  // namespace corvalent::testing
