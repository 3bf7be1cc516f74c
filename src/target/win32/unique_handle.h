#pragma once
// Owners of kernel handles. The system signals failure with one of two
// sentinels depending on the call (nullptr for most objects,
// INVALID_HANDLE_VALUE for files and Toolhelp snapshots), so each sentinel has
// its own traits type and a handle is never checked against the wrong one.

#include <windows.h>

#include <utility>

namespace corvalent::win32 {

struct NullHandleTraits {
    static HANDLE Invalid() { return nullptr; }
};

struct InvalidValueHandleTraits {
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
};

template <typename Traits>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Reset(); }

    bool Valid() const { return handle_ != Traits::Invalid(); }
    explicit operator bool() const { return Valid(); }
    HANDLE Get() const { return handle_; }

    HANDLE Release() { return std::exchange(handle_, Traits::Invalid()); }
    void Reset(HANDLE handle = Traits::Invalid()) {
        const HANDLE previous = std::exchange(handle_, handle);
        if (previous != Traits::Invalid()) CloseHandle(previous);
    }

private:
    HANDLE handle_ = Traits::Invalid();
};

// Processes, threads, tokens, sections: nullptr on failure.
using UniqueHandleOrNull = UniqueHandle<NullHandleTraits>;
// Files and Toolhelp snapshots: INVALID_HANDLE_VALUE on failure.
using UniqueFileHandle = UniqueHandle<InvalidValueHandleTraits>;

}  // namespace corvalent::win32
