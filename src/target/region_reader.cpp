#include "target/region_reader.h"

#include <algorithm>
#include <new>

#include "core/log.h"

namespace corvalent {
namespace {

constexpr std::uint32_t kQueryReadAccess = access::kProcessQueryInformation | access::kProcessVmRead;
constexpr std::uint32_t kLiftAccess = kQueryReadAccess | access::kProcessVmOperation;
// A hostile address space may be cut into any number of regions; an image has a few per section.
constexpr int kMaxRegions = 0x10000;

constexpr std::uint64_t kPageSize = 0x1000;

bool Inaccessible(const MemoryRegion& region) {
    return region.state != memory::kCommit || region.protect == 0 || (region.protect & memory::kNoAccess) != 0;
}

// Why a region that is not read as it is cannot be read.
UnreadCause CauseOf(const MemoryRegion& region) {
    if (region.state != memory::kCommit) return UnreadCause::NotCommitted;
    if (region.protect == 0 || (region.protect & memory::kNoAccess) != 0) return UnreadCause::NoAccess;
    return UnreadCause::Guarded;
}

std::uint32_t ProtectOf(const MemoryRegion& region) { return region.state == memory::kCommit ? region.protect : 0; }

class RangeReader {
public:
    RangeReader(ProcessHandle& handle, ProcessRef process, std::uint64_t address, std::span<std::uint8_t> bytes,
                bool liftPrivateGuards, std::span<const MemoryRegion> known)
        : handle_(handle), process_(process), address_(address), bytes_(bytes), lift_(liftPrivateGuards), known_(known) {}

    // Reads every byte but those of `leaveOut`, which stay as they are (zero:
    // copies start zeroed). False when no byte could be read.
    bool Run(std::span<const OffsetRange> leaveOut) {
        std::uint64_t from = 0;
        for (const OffsetRange& left : leaveOut) {
            const std::uint64_t start = std::min<std::uint64_t>(left.offset, bytes_.size());
            const std::uint64_t end = start + std::min<std::uint64_t>(left.size, bytes_.size() - start);
            if (start > from) Walk(from, start);
            from = std::max(from, end);
        }
        Walk(from, bytes_.size());
        FlushRun();
        return anyRead_;
    }

    std::vector<UnreadRange> TakeUnread() { return std::move(unread_); }

private:
    // The regions of [position, end) one by one.
    void Walk(std::uint64_t position, std::uint64_t end) {
        for (; position < end && regions_ < kMaxRegions; ++regions_) {
            const auto region = RegionAt(address_ + position);
            if (!region || region->size == 0 || region->base + region->size <= address_ + position) break;
            const std::uint64_t stop = std::min<std::uint64_t>(region->base + region->size - address_, end);
            Visit(*region, position, stop - position);
            position = stop;
        }
        if (position < end) {
            FlushRun();
            Unread(position, end - position, 0, UnreadCause::ReadFailed);
        }
    }

    // The region holding `address`: one the caller queried just before, or a fresh query.
    std::optional<MemoryRegion> RegionAt(std::uint64_t address) {
        const auto after = std::upper_bound(known_.begin(), known_.end(), address,
                                            [](std::uint64_t at, const MemoryRegion& region) { return at < region.base; });
        if (after != known_.begin() && address - std::prev(after)->base < std::prev(after)->size) return *std::prev(after);
        return handle_.Query(address);
    }

    void Visit(const MemoryRegion& region, std::uint64_t offset, std::uint64_t size) {
        if (Inaccessible(region)) {
            FlushRun();
            Unread(offset, size, ProtectOf(region), CauseOf(region));
        } else if ((region.protect & memory::kGuard) != 0) {
            FlushRun();
            if (lift_ && region.type == memory::kPrivate && ReadLifted(region, offset, size)) return;
            Unread(offset, size, region.protect, UnreadCause::Guarded);
        } else if (runSize_ != 0 && runOffset_ + runSize_ == offset) {
            runSize_ += size;  // readable regions in a row are read with one call
        } else {
            FlushRun();
            runOffset_ = offset;
            runSize_ = size;
        }
    }

    void FlushRun() {
        if (runSize_ == 0) return;
        const std::uint64_t offset = runOffset_;
        const std::uint64_t size = runSize_;
        runSize_ = 0;
        if (ReadInto(offset, size)) {
            anyRead_ = true;
        } else {
            Salvage(offset, offset + size);  // something changed since the query
        }
    }

    // A read of regions that were readable failed as a whole: asks again and
    // reads region by region, then page by page, never touching a page that
    // now carries a guard.
    void Salvage(std::uint64_t position, std::uint64_t end) {
        for (; position < end && regions_ < kMaxRegions; ++regions_) {
            const auto region = handle_.Query(address_ + position);
            if (!region || region->size == 0 || region->base + region->size <= address_ + position) break;
            const std::uint64_t stop = std::min<std::uint64_t>(region->base + region->size - address_, end);
            if (Inaccessible(*region) || (region->protect & memory::kGuard) != 0) {
                Unread(position, stop - position, ProtectOf(*region), CauseOf(*region));
            } else if (ReadInto(position, stop - position)) {
                anyRead_ = true;
            } else {
                ReadPageByPage(position, stop, region->protect);
            }
            position = stop;
        }
        if (position < end) Unread(position, end - position, 0, UnreadCause::ReadFailed);
    }

    void ReadPageByPage(std::uint64_t position, std::uint64_t end, std::uint32_t protect) {
        while (position < end) {
            const std::uint64_t nextPage = ((address_ + position) / kPageSize + 1) * kPageSize - address_;
            const std::uint64_t stop = std::min(nextPage, end);
            if (ReadInto(position, stop - position)) {
                anyRead_ = true;
            } else {
                Unread(position, stop - position, protect, UnreadCause::ReadFailed);
            }
            position = stop;
        }
    }

    bool ReadInto(std::uint64_t offset, std::uint64_t size) {
        return handle_.Read(address_ + offset, bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
    }

    bool ReadLifted(const MemoryRegion& region, std::uint64_t offset, std::uint64_t size) {
        const std::uint64_t pageAddress = address_ + offset;
        const std::uint32_t lifted = region.protect & ~memory::kGuard;
        LogErrorFmt(AddressFormat("[%d] %s :: Found PAGE_GUARD on (0x%.8x)[%x]. Unprotecting temporally...", process_.Is64),
                    process_.Pid, process_.Name, pageAddress, size);
        if (!handle_.Protect(pageAddress, size, lifted)) {
            LogErrorFmt(AddressFormat("[%d] %s :: Unprotecting failed on (0x%.8x)[%x]. Unprotecting temporally...", process_.Is64),
                        process_.Pid, process_.Name, pageAddress, size);
            return false;
        }
        const bool read = ReadInto(offset, size);
        // The guard goes back only over the protection this read left there.
        const auto now = handle_.Query(pageAddress);
        if (now && now->protect == lifted && handle_.Protect(pageAddress, size, region.protect))
            LogErrorFmt(AddressFormat("[%d] %s :: Reprotecting (0x%.8x)[%x]", process_.Is64), process_.Pid, process_.Name,
                        pageAddress, size);
        anyRead_ = anyRead_ || read;
        return read;
    }

    void Unread(std::uint64_t offset, std::uint64_t size, std::uint32_t protect, UnreadCause cause) {
        std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), static_cast<std::size_t>(size), std::uint8_t{0});
        UnreadRange* last = unread_.empty() ? nullptr : &unread_.back();
        if (last != nullptr && last->offset + last->size == offset && last->protect == protect && last->cause == cause) {
            last->size += size;
        } else {
            unread_.push_back({offset, size, protect, cause});
        }
    }

    ProcessHandle& handle_;
    ProcessRef process_;
    std::uint64_t address_;
    std::span<std::uint8_t> bytes_;
    bool lift_;
    std::span<const MemoryRegion> known_;
    bool anyRead_ = false;
    int regions_ = 0;
    std::uint64_t runOffset_ = 0;
    std::uint64_t runSize_ = 0;
    std::vector<UnreadRange> unread_;
};

}  // namespace

RegionCopy ReadTargetRegionAround(TargetAccess& system, ProcessRef process, std::uint64_t address, std::uint64_t size,
                                  bool liftPrivateGuards, std::span<const OffsetRange> leaveOut,
                                  std::span<const MemoryRegion> knownRegions) {
    const auto handle = system.OpenProcess(process.Pid, liftPrivateGuards ? kLiftAccess : kQueryReadAccess);
    if (!handle) {
        LogErrorFmt("Error opening [%d] %s for reading...", process.Pid, process.Name);
        return {};
    }
    return ReadTargetRegionAround(*handle, process, address, size, liftPrivateGuards, leaveOut, knownRegions);
}

RegionCopy ReadTargetRegionAround(ProcessHandle& handle, ProcessRef process, std::uint64_t address, std::uint64_t size,
                                  bool liftPrivateGuards, std::span<const OffsetRange> leaveOut,
                                  std::span<const MemoryRegion> knownRegions) {
    RegionCopy result;
    std::unique_ptr<MemoryCopy> copy = MakeMemoryCopy(size);
    if (!copy) {
        LogErrorFmt(AddressFormat("[%d] %s :: Error reading 0x%.8x [%d]...", process.Is64), process.Pid, process.Name,
                    address, size);
        return result;
    }
    RangeReader reader(handle, process, address, copy->Bytes(), liftPrivateGuards, knownRegions);
    if (!reader.Run(leaveOut)) {
        LogErrorFmt(AddressFormat("[%d] %s :: Error reading 0x%.8x [%d]...", process.Is64), process.Pid, process.Name,
                    address, size);
        return result;
    }
    result.bytes = std::move(copy);
    result.unread = reader.TakeUnread();
    return result;
}

std::vector<MemoryRegion> ImageRegions(TargetAccess& system, ProcessRef process, std::uint64_t base) {
    const auto handle = system.OpenProcess(process.Pid, access::kProcessQueryInformation);
    return handle ? ImageRegions(*handle, base) : std::vector<MemoryRegion>{};
}

std::vector<MemoryRegion> ImageRegions(ProcessHandle& handle, std::uint64_t base) {
    std::vector<MemoryRegion> regions;
    std::uint64_t end = base;
    for (int count = 0; count < kMaxRegions; ++count) {
        const auto region = handle.Query(end);
        if (!region || region->size == 0 || region->base != end || region->allocationBase != base ||
            region->state == memory::kFree)
            break;
        regions.push_back(*region);
        end = region->base + region->size;
    }
    return regions;
}

}  // namespace corvalent
