#include "support/image_section.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace corvalent::testing {
namespace {

class PrivateView final : public CleanImageView {
public:
    PrivateView(void* address, std::size_t size) : address_(address), size_(size) {}
    ~PrivateView() override {
        if (address_ != nullptr) munmap(address_, size_);
    }
    PrivateView(const PrivateView&) = delete;
    PrivateView& operator=(const PrivateView&) = delete;
    std::span<std::uint8_t> Bytes() override { return {static_cast<std::uint8_t*>(address_), size_}; }

private:
    void* address_;
    std::size_t size_;
};

bool WriteAll(int file, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(file, bytes.data(), bytes.size());
        if (written <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::unique_ptr<ImageSection> ImageSection::Make(std::span<const std::uint8_t> layout) {
    const int file = memfd_create("image-section", MFD_CLOEXEC);
    if (file < 0) throw std::runtime_error("no memory file for an image section");
    std::unique_ptr<ImageSection> section(new ImageSection(file, layout.size()));
    if (!WriteAll(file, layout)) throw std::runtime_error("image section not written");
    return section;
}

ImageSection::~ImageSection() { close(file_); }

std::unique_ptr<CleanImageView> ImageSection::MapView() const {
    if (size_ == 0) return std::make_unique<PrivateView>(nullptr, 0);
    void* address = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, file_, 0);
    if (address == MAP_FAILED) return nullptr;
    return std::make_unique<PrivateView>(address, size_);
}

}  // namespace corvalent::testing
