#include "discovery/clean_image_cache.h"

namespace corvalent {

TCleanImageCache::Key TCleanImageCache::KeyOf(const TModule& module, const FileStamp& stamp) {
    return Key{UpperAscii(module.Path), stamp.size, stamp.lastWrite, module.Base};
}

std::optional<TCleanImageCache::Entry> TCleanImageCache::EntryFor(const TModule& module, const TargetAccess& system) const {
    const auto stamp = system.StampOf(module.Path);
    if (!stamp) return std::nullopt;
    std::lock_guard guard(lock_);
    const auto found = entries_.find(KeyOf(module, *stamp));
    if (found == entries_.end()) return std::nullopt;
    const std::uint32_t crc = found->second.crc;
    if (module.Crc != 0 && crc != 0 && module.Crc != crc) return std::nullopt;  // other bytes under the same stamp
    return found->second;
}

std::shared_ptr<TCleanImage> TCleanImageCache::Find(TModule& module, const TargetAccess& system) const {
    auto entry = EntryFor(module, system);
    if (!entry) return nullptr;
    if (module.Crc == 0) module.Crc = entry->crc;
    return std::move(entry->image);
}

std::shared_ptr<const TCleanImage> TCleanImageCache::Peek(const TModule& module, const TargetAccess& system) const {
    auto entry = EntryFor(module, system);
    return entry ? std::move(entry->image) : nullptr;
}

void TCleanImageCache::Keep(const TModule& module) {
    const TCleanImage* image = module.CleanImage.get();
    if (module.Kind != mkModule || image == nullptr || !image->Relocated() || image->Base() != module.Base ||
        !image->Stamp())
        return;
    std::lock_guard guard(lock_);
    if (bytesKept_ + image->Bytes().size() > kMostBytesKept) return;  // a 32-bit scanner's address space is small
    image->Relocations().Index();  // from now on only read, from any thread
    if (entries_.try_emplace(KeyOf(module, *image->Stamp()), Entry{module.CleanImage, module.Crc}).second)
        bytesKept_ += image->Bytes().size();
}

std::size_t TCleanImageCache::Count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

void TCleanImageCache::Clear() {
    std::lock_guard guard(lock_);
    entries_.clear();
    bytesKept_ = 0;
}

}  // namespace corvalent
