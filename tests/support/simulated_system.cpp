#include "support/simulated_system.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "discovery/module.h"  // UpperAscii
#include "pe/image_layout.h"
#include "pe/pe_image.h"
#include "pe/relocations.h"

namespace corvalent::testing {
namespace {

constexpr NtStatus kAccessViolation = static_cast<NtStatus>(0xC0000005);
constexpr NtStatus kConflictingAddresses = static_cast<NtStatus>(0xC0000018);
constexpr NtStatus kAccessDenied = static_cast<NtStatus>(0xC0000022);
constexpr std::uint64_t kPage = 0x1000;

std::uint64_t PageUp(std::uint64_t value) { return (value + kPage - 1) & ~(kPage - 1); }

bool Readable(const SimRegion& region) {
    return region.state == memory::kCommit && !region.unreadable && (region.protect & memory::kGuard) == 0 &&
           (region.protect & 0xFF) != memory::kNoAccess;
}

bool Writable(const SimRegion& region) {
    const std::uint32_t protect = region.protect & 0xFF;
    return region.state == memory::kCommit && !region.writeRefused &&
           (protect == memory::kReadWrite || protect == memory::kWriteCopy || protect == memory::kExecuteReadWrite ||
            protect == memory::kExecuteWriteCopy);
}

// As Windows maps an image section: by its execute, read and write flags
// (a writable section is copy-on-write unless it is shared).
std::uint32_t SectionProtection(std::uint32_t characteristics) {
    constexpr std::uint32_t kRead = 0x40000000;
    constexpr std::uint32_t kShared = 0x10000000;
    const bool execute = characteristics & pe::kSectionExecute;
    const bool read = characteristics & kRead;
    const bool write = characteristics & pe::kSectionWrite;
    const bool shared = characteristics & kShared;
    if (write) {
        if (execute) return shared ? memory::kExecuteReadWrite : memory::kExecuteWriteCopy;
        return shared ? memory::kReadWrite : memory::kWriteCopy;
    }
    if (execute) return read ? memory::kExecuteRead : memory::kExecute;
    return read ? memory::kReadOnly : memory::kNoAccess;
}

// Visits the regions covering [address, address + size) in order; false when
// a part of the range lies in no region.
template <typename Process, typename Visit>
bool ForEachCovering(Process& process, std::uint64_t address, std::uint64_t size, Visit visit) {
    std::uint64_t at = address;
    const std::uint64_t end = address + size;
    while (at < end) {
        auto* region = process.RegionAt(at);
        if (region == nullptr) return false;
        const std::uint64_t regionEnd = region->base + region->size;
        const std::uint64_t chunkEnd = std::min(end, regionEnd);
        if (!visit(*region, at - region->base, chunkEnd - at)) return false;
        at = chunkEnd;
    }
    return true;
}

class SimProcessHandle final : public ProcessHandle {
public:
    SimProcessHandle(SimulatedSystem& system, std::uint32_t pid, std::uint32_t rights)
        : system_(system), pid_(pid), rights_(rights) {}

    std::optional<MemoryRegion> Query(std::uint64_t address) override {
        SimProcess* process = Live(access::kProcessQueryInformation);
        if (process == nullptr) return std::nullopt;
        if (process->onQuery) process->onQuery(address);
        if (address >= process->addressLimit) return std::nullopt;
        if (const SimRegion* region = process->RegionAt(address)) {
            return MemoryRegion{region->base,  region->allocationBase, region->allocationProtect, region->size,
                                region->state, region->protect,        region->type};
        }
        const std::uint64_t base = address & ~(kPage - 1);
        auto next = process->regions.upper_bound(address);
        const std::uint64_t end = next == process->regions.end() ? process->addressLimit : next->first;
        return MemoryRegion{base, 0, 0, end - base, memory::kFree, memory::kNoAccess, 0};
    }

    bool Read(std::uint64_t address, std::span<std::uint8_t> buffer) override {
        ++system_.processReads;
        SimProcess* process = Live(access::kProcessVmRead);
        if (process == nullptr) return false;
        if (process->onRead) process->onRead(address, buffer.size());
        if (ConsumeGuard(*process, address, buffer.size())) return false;
        return process->ReadBytes(address, buffer);
    }

    std::optional<std::uint32_t> Protect(std::uint64_t address, std::uint64_t size, std::uint32_t protect) override {
        std::uint32_t old = 0;
        if (!NtSuccess(ChangeProtection(address, size, protect, old))) return std::nullopt;
        return old;
    }

    NtStatus NativeProtect(std::uint64_t address, std::uint64_t size, std::uint32_t protect,
                           std::uint32_t& oldProtect) override {
        return ChangeProtection(address, size, protect, oldProtect);
    }

    NtStatus NativeWrite(std::uint64_t address, std::span<const std::uint8_t> bytes, std::uint64_t& written) override {
        SimProcess* process = Live(access::kProcessVmWrite);
        if (process == nullptr) return kAccessDenied;
        const bool allowed = ForEachCovering(*process, address, bytes.size(),
                                             [](SimRegion& region, std::uint64_t, std::uint64_t) { return Writable(region); });
        if (!allowed) return kAccessViolation;
        process->WriteBytes(address, bytes);
        written = bytes.size();
        return 0;
    }

    std::optional<std::string> MappedFileName(std::uint64_t address) override {
        SimProcess* process = Live(access::kProcessQueryInformation);
        if (process == nullptr) return std::nullopt;
        const SimRegion* region = process->RegionAt(address);
        if (region == nullptr || region->mappedFile.empty()) return std::nullopt;
        return region->mappedFile;
    }

    std::optional<std::string> ImageFileName() override {
        SimProcess* process = LimitedQuery();
        if (process == nullptr || process->imageDevicePath.empty()) return std::nullopt;
        return process->imageDevicePath;
    }

    std::optional<bool> IsWow64() override {
        SimProcess* process = LimitedQuery();
        return process == nullptr ? std::nullopt : process->wow64;
    }

    std::optional<std::uint64_t> LoaderDataAddress() override {
        SimProcess* process = Live(access::kProcessQueryInformation | access::kProcessVmRead);
        return process == nullptr ? std::nullopt : process->loaderData;
    }

    std::optional<std::uint64_t> ApiSetMapAddress() override {
        SimProcess* process = Live(access::kProcessQueryInformation | access::kProcessVmRead);
        return process == nullptr ? std::nullopt : std::optional<std::uint64_t>(process->apiSetMap);
    }

    std::optional<std::uint64_t> PebAddress() override {
        SimProcess* process = Live(access::kProcessQueryInformation);
        return process == nullptr ? std::nullopt : process->peb;
    }

    std::optional<std::uint64_t> Wow64Information() override {
        SimProcess* process = Live(access::kProcessQueryInformation);
        return process == nullptr ? std::nullopt : process->wow64Information;
    }

    std::optional<std::vector<bool>> PagesSharedWithFile(std::uint64_t address, std::uint64_t pages) override {
        SimProcess* process = Live(access::kProcessQueryInformation);
        if (process == nullptr || !process->workingSetAnswers) return std::nullopt;
        std::vector<bool> shared(static_cast<std::size_t>(pages));
        for (std::size_t k = 0; k < shared.size(); ++k) {
            const std::uint64_t page = (address & ~(kPage - 1)) + k * kPage;
            const SimRegion* region = process->RegionAt(page);
            shared[k] = region != nullptr && region->type == memory::kImage && region->state == memory::kCommit &&
                        process->writtenPages.count(page) == 0;
        }
        return shared;
    }

private:
    SimProcess* Live(std::uint32_t needed) {
        if ((rights_ & needed) != needed) return nullptr;
        SimProcess* process = system_.Process(pid_);
        return process == nullptr || process->gone ? nullptr : process;
    }
    // The image path and the WOW64 answer need only the limited query right, which the full one includes.
    SimProcess* LimitedQuery() {
        if ((rights_ & access::kProcessQueryInformation) != 0) return Live(access::kProcessQueryInformation);
        return Live(access::kProcessQueryLimitedInformation);
    }

    // As on Windows, a read that reaches a guarded page fails as a whole and
    // takes the guard off that page (its one-shot exception is spent).
    static bool ConsumeGuard(SimProcess& process, std::uint64_t address, std::uint64_t size) {
        std::optional<std::uint64_t> guardedPage;
        ForEachCovering(process, address, size, [&](SimRegion& region, std::uint64_t offset, std::uint64_t) {
            if (region.state != memory::kCommit || (region.protect & memory::kGuard) == 0) return Readable(region);
            guardedPage = (region.base + offset) & ~(kPage - 1);
            return false;
        });
        if (!guardedPage) return false;
        process.SplitAt(*guardedPage);
        process.SplitAt(*guardedPage + kPage);
        if (SimRegion* page = process.RegionAt(*guardedPage)) page->protect &= ~memory::kGuard;
        ++process.guardsConsumed;
        return true;
    }

    NtStatus ChangeProtection(std::uint64_t address, std::uint64_t size, std::uint32_t protect, std::uint32_t& old) {
        SimProcess* process = Live(access::kProcessVmOperation);
        if (process == nullptr) return kAccessDenied;
        if (process->onProtect) process->onProtect(address, size, protect);
        const std::uint64_t start = address & ~(kPage - 1);
        const std::uint64_t end = PageUp(address + size);
        const bool committed = ForEachCovering(*process, start, end - start, [](SimRegion& region, std::uint64_t, std::uint64_t) {
            return region.state == memory::kCommit;
        });
        if (!committed) return kConflictingAddresses;
        process->SplitAt(start);
        process->SplitAt(end);
        bool first = true;
        ForEachCovering(*process, start, end - start, [&](SimRegion& region, std::uint64_t, std::uint64_t) {
            if (first) old = region.protect;
            first = false;
            region.protect = protect;
            return true;
        });
        return 0;
    }

    SimulatedSystem& system_;
    std::uint32_t pid_;
    std::uint32_t rights_;
};

class SimThreadHandle final : public ThreadHandle {
public:
    SimThreadHandle(SimulatedSystem& system, std::uint32_t threadId, std::uint32_t rights)
        : system_(system), threadId_(threadId), rights_(rights) {}

    bool Suspend() override {
        SimThread* thread = Live(access::kThreadSuspendResume);
        if (thread == nullptr || thread->suspendFails) return false;
        ++thread->suspendCount;
        ++thread->suspendCalls;
        if (thread->onSuspend) thread->onSuspend();
        return true;
    }
    bool Resume() override {
        SimThread* thread = Live(access::kThreadSuspendResume);
        if (thread == nullptr) return false;
        if (thread->suspendCount > 0) --thread->suspendCount;
        ++thread->resumeCalls;
        return true;
    }
    std::optional<DebugRegisters> GetDebugRegisters(ThreadContextKind kind) override {
        SimThread* thread = Live(access::kThreadGetContext);
        if (thread == nullptr || thread->contextFails) return std::nullopt;
        return kind == ThreadContextKind::Wow64 ? thread->wow64Registers : thread->registers;
    }
    bool SetDebugRegisters(ThreadContextKind kind, const DebugRegisters& registers) override {
        SimThread* thread = Live(access::kThreadSetContext);
        if (thread == nullptr || thread->contextFails) return false;
        if (kind == ThreadContextKind::Native) {
            thread->registers = registers;
        } else {
            if (!thread->wow64Registers) return false;  // a thread without a 32-bit set
            thread->wow64Registers = registers;
        }
        return true;
    }
    std::optional<ThreadRegisters> GetRegisters(ThreadContextKind kind) override {
        SimThread* thread = Live(access::kThreadGetContext);
        if (thread == nullptr || thread->contextFails) return std::nullopt;
        return kind == ThreadContextKind::Wow64 ? thread->wow64Context : thread->context;
    }
    std::optional<std::uint64_t> StartAddress() override {
        SimThread* thread = Live(access::kThreadQueryInformation);
        return thread == nullptr ? std::nullopt : thread->start;
    }
    std::optional<std::uint32_t> OwnerProcessId() override {
        if ((rights_ & access::kThreadQueryLimited) == 0) return std::nullopt;
        for (auto& [pid, process] : system_.processes) {
            if (process.gone) continue;
            for (const SimThread& thread : process.threads)
                if (thread.id == threadId_) return pid;
        }
        return std::nullopt;
    }

private:
    SimThread* Live(std::uint32_t needed) {
        if ((rights_ & needed) != needed) return nullptr;
        for (auto& [pid, process] : system_.processes) {
            if (process.gone) continue;
            for (SimThread& thread : process.threads)
                if (thread.id == threadId_) return &thread;
        }
        return nullptr;
    }

    SimulatedSystem& system_;
    std::uint32_t threadId_;
    std::uint32_t rights_;
};

}  // namespace

SimRegion& SimProcess::AddRegion(SimRegion region) {
    if (region.allocationBase == 0) region.allocationBase = region.base;
    if (region.allocationProtect == 0) region.allocationProtect = region.protect;
    if (region.state == memory::kCommit) region.bytes.resize(region.size, 0);
    const std::uint64_t base = region.base;
    return regions[base] = std::move(region);
}

SimRegion* SimProcess::RegionAt(std::uint64_t address) {
    auto it = regions.upper_bound(address);
    if (it == regions.begin()) return nullptr;
    --it;
    return address < it->second.base + it->second.size ? &it->second : nullptr;
}

const SimRegion* SimProcess::RegionAt(std::uint64_t address) const {
    return const_cast<SimProcess*>(this)->RegionAt(address);
}

void SimProcess::RemoveRegion(std::uint64_t base) { regions.erase(base); }

void SimProcess::SplitAt(std::uint64_t address) {
    SimRegion* region = RegionAt(address);
    if (region == nullptr || region->base == address) return;
    SimRegion tail = *region;
    const std::uint64_t headSize = address - region->base;
    tail.base = address;
    tail.size = region->size - headSize;
    if (!region->bytes.empty()) {
        tail.bytes.assign(region->bytes.begin() + static_cast<std::ptrdiff_t>(headSize), region->bytes.end());
        region->bytes.resize(headSize);
    }
    region->size = headSize;
    regions[address] = std::move(tail);
}

bool SimProcess::ReadBytes(std::uint64_t address, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    return ForEachCovering(*this, address, out.size(), [&](const SimRegion& region, std::uint64_t offset, std::uint64_t length) {
        if (!Readable(region)) return false;
        std::memcpy(out.data() + done, region.bytes.data() + offset, length);
        done += length;
        return true;
    });
}

bool SimProcess::WriteBytes(std::uint64_t address, std::span<const std::uint8_t> bytes) {
    for (std::uint64_t page = address & ~(kPage - 1); page < address + bytes.size(); page += kPage) writtenPages.insert(page);
    std::size_t done = 0;
    return ForEachCovering(*this, address, bytes.size(), [&](SimRegion& region, std::uint64_t offset, std::uint64_t length) {
        if (region.state != memory::kCommit) return false;
        std::memcpy(region.bytes.data() + offset, bytes.data() + done, length);
        done += length;
        return true;
    });
}

std::uint64_t SimProcess::MapImage(std::uint64_t base, const std::vector<std::uint8_t>& file, const std::string& dosPath,
                                   bool hidden) {
    auto image = pe::LayOutAsImage(pe::ByteView(file));
    if (!image) return 0;
    const auto headers = pe::PeImage::Parse(pe::ByteView(*image), pe::Layout::Image);
    pe::TRelocList ignored;
    pe::RelocateCleanImage(pe::MutableByteView(*image), *headers, base, ignored);
    const std::string devicePath = "\\Device\\HarddiskVolume1" + dosPath.substr(2);

    // One region for the headers, one per section, as the loader protects them.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> starts = {{0, memory::kReadOnly}};
    for (const pe::SectionHeader& section : headers->Sections())
        starts.emplace_back(section.VirtualAddress, SectionProtection(section.Characteristics));
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::uint64_t start = starts[i].first;
        const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1].first : image->size();
        if (end <= start) continue;
        SimRegion region;
        region.base = base + start;
        region.size = end - start;
        region.allocationBase = base;
        region.allocationProtect = memory::kExecuteWriteCopy;
        region.protect = starts[i].second;
        region.type = memory::kImage;
        region.mappedFile = devicePath;
        region.bytes.assign(image->begin() + static_cast<std::ptrdiff_t>(start),
                            image->begin() + static_cast<std::ptrdiff_t>(end));
        AddRegion(std::move(region));
    }
    if (!hidden) {
        const auto separator = dosPath.find_last_of('\\');
        modules.push_back({dosPath.substr(separator + 1), dosPath, base, image->size()});
    }
    return image->size();
}

SimulatedSystem::SimulatedSystem() {
    dosDevices['C'] = "\\Device\\HarddiskVolume1";
    directories.windows = "C:\\WINDOWS";
    directories.system = "C:\\WINDOWS\\system32";
    directories.systemWow64 = "C:\\WINDOWS\\syswow64";
}

SimProcess& SimulatedSystem::AddProcess(std::uint32_t pid, const std::string& name) {
    SimProcess& process = processes[pid];
    process.pid = pid;
    process.name = name;
    return process;
}

SimProcess* SimulatedSystem::Process(std::uint32_t pid) {
    const auto found = processes.find(pid);
    return found == processes.end() ? nullptr : &found->second;
}

std::string SimulatedSystem::DevicePath(const std::string& dosPath) const {
    return dosDevices.at('C') + dosPath.substr(2);
}

ProcessSnapshot SimulatedSystem::QueryProcesses() {
    ProcessSnapshot snapshot;
    snapshot.status = snapshotStatus;
    if (!NtSuccess(snapshotStatus)) return snapshot;
    for (const auto& [pid, process] : processes) {
        if (process.gone) continue;
        ProcessEntry entry{pid, process.name, {}, {}};
        for (const SimThread& thread : process.threads) {
            entry.threadIds.push_back(thread.id);
            entry.threads.push_back({thread.id, thread.state, thread.waitReason});
        }
        snapshot.processes.push_back(std::move(entry));
    }
    return snapshot;
}

std::optional<std::vector<ThreadEntry>> SimulatedSystem::ThreadSnapshot() {
    std::vector<ThreadEntry> threads;
    for (const auto& [pid, process] : processes) {
        if (process.gone) continue;
        for (const SimThread& thread : process.threads) threads.push_back({thread.id, pid});
    }
    return threads;
}

std::optional<std::vector<std::uint32_t>> SimulatedSystem::ProcessIdSnapshot() {
    std::vector<std::uint32_t> ids;
    for (const auto& [pid, process] : processes)
        if (!process.gone) ids.push_back(pid);
    return ids;
}

std::optional<std::vector<ModuleEntry>> SimulatedSystem::ModuleSnapshot(std::uint32_t pid) {
    SimProcess* process = Process(pid);
    if (process == nullptr || process->gone || process->openDenied) return std::nullopt;
    if (process->onModuleSnapshot) process->onModuleSnapshot();
    if (process->moduleSnapshotFailures > 0) {
        --process->moduleSnapshotFailures;
        return std::nullopt;
    }
    return process->modules;
}

std::unique_ptr<ProcessHandle> SimulatedSystem::OpenProcess(std::uint32_t pid, std::uint32_t rights) {
    ++processOpens;
    SimProcess* process = Process(pid);
    if (process == nullptr || process->gone || process->openDenied) return nullptr;
    if ((rights & access::kProcessVmRead) && process->readDenied) return nullptr;
    if ((rights & access::kProcessQueryInformation) && process->fullQueryDenied) return nullptr;
    return std::make_unique<SimProcessHandle>(*this, pid, rights);
}

std::unique_ptr<ThreadHandle> SimulatedSystem::OpenThread(std::uint32_t threadId, std::uint32_t rights) {
    for (auto& [pid, process] : processes) {
        if (process.gone) continue;
        for (SimThread& thread : process.threads)
            if (thread.id == threadId && !thread.openFails) return std::make_unique<SimThreadHandle>(*this, threadId, rights);
    }
    return nullptr;
}

bool SimulatedSystem::EnablePrivilege(const std::string& name, bool) { return privilegeHeld && name == "SeDebugPrivilege"; }

std::optional<std::string> SimulatedSystem::DosDeviceName(char driveLetter) const {
    const auto found = dosDevices.find(driveLetter);
    if (found == dosDevices.end()) return std::nullopt;
    return found->second;
}

bool SimulatedSystem::FileExists(const std::string& path) const {
    const std::lock_guard guard(filesLock_);
    return files_.count(UpperAscii(path)) != 0;
}

std::optional<FileStamp> SimulatedSystem::StampOf(const std::string& path) const {
    const std::lock_guard guard(filesLock_);
    const auto found = files_.find(UpperAscii(path));
    if (found == files_.end()) return std::nullopt;
    const File& file = found->second;
    if (file.hostPath.empty()) return FileStamp{file.bytes.size(), file.written};
    std::error_code error;
    const auto size = std::filesystem::file_size(file.hostPath, error);
    if (error) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(size), file.written};
}

std::optional<std::vector<std::uint8_t>> SimulatedSystem::ReadWholeFile(const std::string& path) const {
    const std::lock_guard guard(filesLock_);
    ++fileReads;
    const auto found = files_.find(UpperAscii(path));
    if (found == files_.end() || found->second.unreadable) return std::nullopt;
    if (!found->second.hostPath.empty()) return ReadHostFile(found->second.hostPath);
    return found->second.bytes;
}

std::unique_ptr<CleanImageView> SimulatedSystem::MapCleanImage(const std::string& path, MapFailure& failure) {
    const std::lock_guard guard(filesLock_);
    auto cached = sections_.find(UpperAscii(path));
    if (cached == sections_.end()) {
        const auto bytes = ReadWholeFile(path);
        if (!bytes) {
            failure.fileOpened = false;
            return nullptr;
        }
        const auto layout = pe::LayOutAsImage(pe::ByteView(*bytes));
        cached = sections_.insert_or_assign(UpperAscii(path), layout ? ImageSection::Make(*layout) : nullptr).first;
    }
    failure.fileOpened = true;
    if (!cached->second) {
        failure.sectionStatus = static_cast<NtStatus>(0xC000007B);  // STATUS_INVALID_IMAGE_FORMAT
        return nullptr;
    }
    if (readOnlyCleanImages.contains(UpperAscii(path))) {
        failure.readOnly = true;
        return nullptr;
    }
    auto view = cached->second->MapView();
    if (!view) {
        failure.viewStatus = static_cast<NtStatus>(0xC0000017);  // STATUS_NO_MEMORY
        return nullptr;
    }
    mappedCleanImages.push_back(path);
    return view;
}

FileWriteStatus SimulatedSystem::WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes, bool replace) {
    const std::lock_guard guard(filesLock_);
    const std::string key = UpperAscii(path);
    if (folders.count(key) != 0 || (files_.count(key) != 0 && !replace)) return FileWriteStatus::Exists;
    if (writesFail) return FileWriteStatus::Failed;
    files_[key] = File{{bytes.begin(), bytes.end()}, {}, false};
    writtenFiles.push_back(path);
    return FileWriteStatus::Written;
}

bool SimulatedSystem::CreateFolder(const std::string& path) {
    const std::lock_guard guard(filesLock_);
    const std::string key = UpperAscii(path);
    if (files_.count(key) != 0) return false;
    folders.insert(key);
    return true;
}

void SimulatedSystem::AddFile(const std::string& path, std::vector<std::uint8_t> bytes) {
    const std::lock_guard guard(filesLock_);
    sections_.erase(UpperAscii(path));
    files_[UpperAscii(path)] = {std::move(bytes), {}, false, ++writes_};
}

void SimulatedSystem::AddHostFile(const std::string& path, const std::string& hostPath) {
    const std::lock_guard guard(filesLock_);
    sections_.erase(UpperAscii(path));
    files_[UpperAscii(path)] = {{}, hostPath, false, ++writes_};
}

void SimulatedSystem::AddUnreadableFile(const std::string& path) {
    const std::lock_guard guard(filesLock_);
    sections_.erase(UpperAscii(path));
    files_[UpperAscii(path)] = {{}, {}, true, ++writes_};
}

}  // namespace corvalent::testing
