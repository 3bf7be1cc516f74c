#pragma once
// Owners of the window system's objects: GDI objects, icons, image lists,
// menus and device contexts. Each releases its object with the call that
// matches how it was obtained, on every path.

#include <windows.h>
#include <commctrl.h>

#include <utility>

namespace corvalent::ui {

template <typename Handle, typename Deleter>
class UniqueObject {
public:
    UniqueObject() = default;
    explicit UniqueObject(Handle handle) : handle_(handle) {}
    UniqueObject(UniqueObject&& other) noexcept : handle_(other.Release()) {}
    UniqueObject& operator=(UniqueObject&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueObject(const UniqueObject&) = delete;
    UniqueObject& operator=(const UniqueObject&) = delete;
    ~UniqueObject() { Reset(); }

    Handle Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    Handle Release() { return std::exchange(handle_, nullptr); }
    void Reset(Handle handle = nullptr) {
        const Handle previous = std::exchange(handle_, handle);
        if (previous != nullptr) Deleter{}(previous);
    }

private:
    Handle handle_ = nullptr;
};

struct GdiObjectDeleter {
    void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
struct IconDeleter {
    void operator()(HICON icon) const { DestroyIcon(icon); }
};
struct ImageListDeleter {
    void operator()(HIMAGELIST list) const { ImageList_Destroy(list); }
};
struct MenuDeleter {
    void operator()(HMENU menu) const { DestroyMenu(menu); }
};
struct MemoryDcDeleter {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
struct LibraryDeleter {
    void operator()(HMODULE library) const { FreeLibrary(library); }
};

using UniqueFont = UniqueObject<HFONT, GdiObjectDeleter>;
using UniqueBrush = UniqueObject<HBRUSH, GdiObjectDeleter>;
using UniqueBitmap = UniqueObject<HBITMAP, GdiObjectDeleter>;
using UniqueIcon = UniqueObject<HICON, IconDeleter>;
using UniqueImageList = UniqueObject<HIMAGELIST, ImageListDeleter>;
using UniqueMenu = UniqueObject<HMENU, MenuDeleter>;
using UniqueMemoryDc = UniqueObject<HDC, MemoryDcDeleter>;
using UniqueLibrary = UniqueObject<HMODULE, LibraryDeleter>;

// A window's device context from GetDC (nullptr: the screen), released with ReleaseDC.
class WindowDc {
public:
    explicit WindowDc(HWND window) : window_(window), dc_(GetDC(window)) {}
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;
    ~WindowDc() {
        if (dc_ != nullptr) ReleaseDC(window_, dc_);
    }
    HDC Get() const { return dc_; }
    explicit operator bool() const { return dc_ != nullptr; }

private:
    HWND window_;
    HDC dc_;
};

// Selects an object into a device context and puts the previous one back.
class SelectedObject {
public:
    SelectedObject(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    SelectedObject(const SelectedObject&) = delete;
    SelectedObject& operator=(const SelectedObject&) = delete;
    ~SelectedObject() {
        if (previous_ != nullptr && previous_ != HGDI_ERROR) SelectObject(dc_, previous_);
    }

private:
    HDC dc_;
    HGDIOBJ previous_;
};

}  // namespace corvalent::ui
