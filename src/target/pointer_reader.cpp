#include "target/pointer_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "core/log.h"

namespace corvalent {
namespace {

std::optional<UnreadCause> RefusalOf(const MemoryRegion& region) {
    if (region.state != memory::kCommit) return UnreadCause::NotCommitted;
    if (region.protect == 0 || (region.protect & memory::kNoAccess) != 0) return UnreadCause::NoAccess;
    if ((region.protect & memory::kGuard) != 0) return UnreadCause::Guarded;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> TargetPointerReader::ReadCell(std::uint64_t address, std::uint32_t width) {
    if (width == 0 || width > 8) return std::nullopt;
    std::uint8_t bytes[8] = {};
    if (!ReadBytes(address, {bytes, width})) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

bool TargetPointerReader::ReadBytes(std::uint64_t address, std::span<std::uint8_t> out) {
    if (out.empty()) return true;
    if (address > std::numeric_limits<std::uint64_t>::max() - out.size()) return false;
    if (out.size() > kPageSize) {
        // A long range (a table, a map) in one read, once every page of it is known readable.
        ProcessHandle* handle = Handle();
        return handle != nullptr && PagesReadable(address, out.size()) && handle->Read(address, out);
    }
    for (std::size_t done = 0; done < out.size();) {
        const std::uint64_t at = address + done;
        const std::uint64_t page = at & ~(kPageSize - 1);
        const std::uint8_t* bytes = Page(page);
        if (bytes == nullptr) return false;
        const std::uint64_t offset = at - page;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, kPageSize - offset));
        std::memcpy(out.data() + done, bytes + offset, take);
        done += take;
    }
    return true;
}

std::optional<UnreadCause> TargetPointerReader::Refusal(std::uint64_t address) {
    const std::uint64_t page = address & ~(kPageSize - 1);
    if (unreadable_.contains(page)) return UnreadCause::ReadFailed;
    const MemoryRegion* region = RegionOf(page);
    if (region == nullptr) return UnreadCause::ReadFailed;
    return RefusalOf(*region);
}

const std::uint8_t* TargetPointerReader::Page(std::uint64_t page) {
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (slots_[i].lastUse != 0 && slots_[i].page == page) {
            slots_[i].lastUse = ++useClock_;
            return SlotBytes(i).data();
        }
    }
    ProcessHandle* handle = Handle();
    if (handle == nullptr || !PagesReadable(page, kPageSize)) return nullptr;
    Storage();
    const auto leastRecent = std::min_element(slots_.begin(), slots_.end(),
                                              [](const Slot& a, const Slot& b) { return a.lastUse < b.lastUse; });
    const auto victim = static_cast<std::size_t>(leastRecent - slots_.begin());
    slots_[victim].lastUse = 0;  // a failed read may have left part of its bytes behind
    if (!handle->Read(page, SlotBytes(victim))) {
        unreadable_.insert(page);
        return nullptr;
    }
    slots_[victim] = {page, ++useClock_};
    return SlotBytes(victim).data();
}

// Whether every page of [address, address + size) lies in a region whose
// protection allows reading it without spending anything of the target's.
bool TargetPointerReader::PagesReadable(std::uint64_t address, std::uint64_t size) {
    const std::uint64_t end = address + size;
    for (std::uint64_t at = address & ~(kPageSize - 1); at < end;) {
        if (unreadable_.contains(at & ~(kPageSize - 1))) return false;
        const MemoryRegion* region = RegionOf(at);
        if (region == nullptr || RefusalOf(*region)) return false;
        const std::uint64_t next = region->base + region->size;  // the rest of the region needs no look of its own
        if (next <= at) return false;
        at = next;
    }
    return true;
}

// The region holding the address: an answer already had, else a fresh query.
const MemoryRegion* TargetPointerReader::RegionOf(std::uint64_t address) {
    ProcessHandle* handle = Handle();
    const MemoryRegion* region = handle != nullptr ? regions_.At(*handle, address) : nullptr;
    if (region == nullptr) unreadable_.insert(address & ~(kPageSize - 1));
    return region;
}

// Opened at the first cell, so that a walk without candidates opens nothing more.
ProcessHandle* TargetPointerReader::Handle() {
    if (!opened_) {
        opened_ = true;
        handle_ = system_.OpenProcess(process_.Pid, access::kProcessQueryInformation | access::kProcessVmRead);
        if (!handle_) LogErrorFmt("Error opening [%d] %s for reading...", process_.Pid, process_.Name);
    }
    return handle_.get();
}

// The slots' pages, allocated at the first read.
void TargetPointerReader::Storage() {
    if (bytes_.empty()) bytes_.resize(kSlots * kPageSize);
}

std::span<std::uint8_t> TargetPointerReader::SlotBytes(std::size_t slot) {
    return std::span(bytes_).subspan(slot * kPageSize, static_cast<std::size_t>(kPageSize));
}

}  // namespace corvalent
