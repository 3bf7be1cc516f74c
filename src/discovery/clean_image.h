#pragma once
// A module file's clean image as the scan compares with it: the file laid out
// as the loader maps it and, once relocated, moved to one base with the list
// of slots that moved. A relocated image never changes again, so every module
// of the same file at the same base, in any process, can share it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "pe/pe_image.h"
#include "pe/relocations.h"
#include "target/target_access.h"

namespace corvalent {

class TCleanImage {
public:
    // `stamp`: the file's, taken before it was mapped; nothing when unknown.
    explicit TCleanImage(std::unique_ptr<CleanImageView> view, std::optional<FileStamp> stamp = std::nullopt);
    TCleanImage(const TCleanImage&) = delete;
    TCleanImage& operator=(const TCleanImage&) = delete;

    std::span<const std::uint8_t> Bytes() const { return bytes_; }
    const std::optional<FileStamp>& Stamp() const { return stamp_; }

    // Relocates the image from its preferred base to `base`, once; later
    // calls change nothing. Only the image's one owner may call it: an image
    // is shared only once relocated. `storage` lends the list its memory.
    void Relocate(const pe::PeImage& headers, std::uint64_t base, pe::TRelocList storage = {});
    // Hands the list's memory back once nothing needs the list any more (an
    // image no other module shares); the image stays relocated.
    pe::TRelocList TakeRelocations() { return std::move(relocations_); }
    bool Relocated() const { return relocated_; }
    std::uint64_t Base() const { return base_; }  // where it was relocated to; 0 before
    // The slots relocation moved; empty before.
    const pe::TRelocList& Relocations() const { return relocations_; }

private:
    std::unique_ptr<CleanImageView> view_;
    std::span<std::uint8_t> bytes_;
    std::optional<FileStamp> stamp_;
    pe::TRelocList relocations_;
    std::uint64_t base_ = 0;
    bool relocated_ = false;
};

}  // namespace corvalent
