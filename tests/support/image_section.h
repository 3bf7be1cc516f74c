// The simulated system's image sections: a file's image layout made once and
// mapped copy-on-write into every view, as the system's image sections are.
// A view costs only the pages it touches; its writes (relocations) stay its
// own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "target/target_access.h"

namespace corvalent::testing {

class ImageSection {
public:
    // Throws when the system gives no memory file to hold it.
    static std::unique_ptr<ImageSection> Make(std::span<const std::uint8_t> layout);
    ~ImageSection();
    ImageSection(const ImageSection&) = delete;
    ImageSection& operator=(const ImageSection&) = delete;

    // A private view of the layout; nullptr when it cannot be mapped.
    std::unique_ptr<CleanImageView> MapView() const;

private:
    ImageSection(int file, std::size_t size) : file_(file), size_(size) {}
    int file_;
    std::size_t size_;
};

}  // namespace corvalent::testing
