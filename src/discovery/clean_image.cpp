#include "discovery/clean_image.h"

namespace corvalent {

TCleanImage::TCleanImage(std::unique_ptr<CleanImageView> view, std::optional<FileStamp> stamp)
    : view_(std::move(view)), bytes_(view_->Bytes()), stamp_(stamp) {}

void TCleanImage::Relocate(const pe::PeImage& headers, std::uint64_t base, pe::TRelocList storage) {
    if (relocated_) return;
    relocations_ = std::move(storage);
    relocations_.Clear();
    pe::RelocateCleanImage(pe::MutableByteView(bytes_), headers, base, relocations_);
    base_ = base;
    relocated_ = true;
}

}  // namespace corvalent
