#include "target/win32/clean_image.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "target/win32/native_api.h"
#include "target/win32/utf8_text.h"
#include "target/win32/unique_handle.h"

namespace corvalent::win32 {
namespace {

// An image view of a section in this process, unmapped when it goes.
class MappedImageView final : public CleanImageView {
public:
    MappedImageView(void* base, std::size_t size) : base_(base), size_(size) {}
    MappedImageView(const MappedImageView&) = delete;
    MappedImageView& operator=(const MappedImageView&) = delete;
    ~MappedImageView() override { native::UnmapViewOfSection(GetCurrentProcess(), base_); }

    std::span<std::uint8_t> Bytes() override { return {static_cast<std::uint8_t*>(base_), size_}; }

private:
    void* base_;
    std::size_t size_;
};

}  // namespace

std::unique_ptr<CleanImageView> MapImageFile(const std::string& path, MapFailure& failure) {
    failure = MapFailure{};
    const UniqueFileHandle file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | SYNCHRONIZE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return nullptr;
    failure.fileOpened = true;

    HANDLE rawSection = nullptr;
    const NtStatus sectionStatus = native::CreateSection(&rawSection, native::kSectionAllAccess, nullptr, nullptr,
                                                         PAGE_READONLY, native::kSecImage, file.Get());
    const UniqueHandleOrNull section(NtSuccess(sectionStatus) ? rawSection : nullptr);
    if (!NtSuccess(sectionStatus)) {
        failure.sectionStatus = sectionStatus;
        return nullptr;
    }

    void* base = nullptr;
    SIZE_T viewSize = 0;
    // Away from its preferred base the view is left unrelocated and the
    // status is STATUS_IMAGE_NOT_AT_BASE, a success.
    const NtStatus viewStatus = native::MapViewOfSection(section.Get(), GetCurrentProcess(), &base, 0, 0, nullptr,
                                                         &viewSize, native::kViewShare, 0, PAGE_READWRITE);
    if (!NtSuccess(viewStatus)) {
        failure.viewStatus = viewStatus;
        return nullptr;
    }
    auto view = std::make_unique<MappedImageView>(base, viewSize);

    // The view is copy-on-write, so writing it never reaches the file. A view
    // that stays read-only is no use: relocating it would fault.
    DWORD previous = 0;
    if (!VirtualProtect(base, viewSize, PAGE_READWRITE, &previous)) {
        failure.readOnly = true;
        return nullptr;
    }
    return view;
}

}  // namespace corvalent::win32
