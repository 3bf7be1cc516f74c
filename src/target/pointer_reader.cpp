#include "target/pointer_reader.h"

#include <algorithm>
#include <limits>
#include <span>

#include "core/log.h"

namespace corvalent {

std::optional<std::uint64_t> TargetPointerReader::ReadCell(std::uint64_t address, std::uint32_t width) {
    if (address > std::numeric_limits<std::uint64_t>::max() - width) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint32_t done = 0; done < width;) {
        const std::uint64_t at = address + done;
        const std::uint64_t page = at & ~(kPageSize - 1);
        const std::uint8_t* bytes = Page(page);
        if (bytes == nullptr) return std::nullopt;
        const std::uint64_t offset = at - page;
        const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(width - done, kPageSize - offset));
        for (std::uint32_t i = 0; i < take; ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * (done + i));
        done += take;
    }
    return value;
}

bool TargetPointerReader::ReadBytes(std::uint64_t address, std::span<std::uint8_t> out) {
    for (std::size_t done = 0; done < out.size(); done += 8) {
        const auto width = static_cast<std::uint32_t>(std::min<std::size_t>(8, out.size() - done));
        const auto value = ReadCell(address + done, width);
        if (!value) return false;
        for (std::uint32_t i = 0; i < width; ++i) out[done + i] = static_cast<std::uint8_t>(*value >> (8 * i));
    }
    return true;
}

const std::uint8_t* TargetPointerReader::Page(std::uint64_t page) {
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (slots_[i].lastUse != 0 && slots_[i].page == page) {
            slots_[i].lastUse = ++useClock_;
            return SlotBytes(i).data();
        }
    }
    if (unreadable_.contains(page)) return nullptr;
    ProcessHandle* handle = Handle();
    if (handle == nullptr) return nullptr;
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

// Opened at the first cell, so that a walk without candidates opens nothing more.
ProcessHandle* TargetPointerReader::Handle() {
    if (!opened_) {
        opened_ = true;
        handle_ = system_.OpenProcess(process_.Pid, access::kProcessVmOperation | access::kProcessVmRead);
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
