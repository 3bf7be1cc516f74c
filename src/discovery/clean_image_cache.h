#pragma once
// Relocated clean images kept for a whole run and shared by every module that
// maps the same version of a file at the same base: a system DLL normally
// lies at one base in every process of a boot, so a machine's scan lays out
// and relocates it once. A version of a file is known by its path, size and
// time of last write, and by the CRC-32 of its bytes where the module
// database has taken it (the bytes are not read for it: reading and summing
// a file costs more than laying it out again). Only relocated images are
// kept, and they never change once kept.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "discovery/clean_image.h"
#include "discovery/module.h"

namespace corvalent {

class TCleanImageCache {
public:
    // The image kept for the module's file at its base, or nothing; a
    // module without a CRC gets the file's when it is known.
    std::shared_ptr<TCleanImage> Find(TModule& module, const TargetAccess& system) const;
    // The same for a reader that only looks: the module is left as it is.
    std::shared_ptr<const TCleanImage> Peek(const TModule& module, const TargetAccess& system) const;

    // Keeps the module's image for the modules that follow, once it is
    // relocated to the module's base, under the stamp its file had when it
    // was mapped; the first image kept for a key stays. Only loaded modules'
    // images are kept, and no more than kMostBytesKept of them.
    void Keep(const TModule& module);

    std::size_t Count() const;
    void Clear();

private:
    struct Key {
        std::string path;  // upper case
        std::uint64_t size;
        std::uint64_t lastWrite;
        std::uint64_t base;
        auto operator<=>(const Key&) const = default;
    };
    struct Entry {
        std::shared_ptr<TCleanImage> image;
        std::uint32_t crc;  // 0: not known
    };
    static Key KeyOf(const TModule& module, const FileStamp& stamp);
    // The entry kept for the module's file at its base whose bytes can be
    // the module's (by the CRC, where both are known); nothing else.
    std::optional<Entry> EntryFor(const TModule& module, const TargetAccess& system) const;

    static constexpr std::uint64_t kMostBytesKept = 768ull << 20;

    mutable std::mutex lock_;
    std::map<Key, Entry> entries_;
    std::uint64_t bytesKept_ = 0;
};

}  // namespace corvalent
