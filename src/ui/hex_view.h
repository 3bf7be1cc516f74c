#pragma once
// The hex view of the disassembler page: an owner-drawn window that keeps its
// own copy of the bytes it shows, the address of the first one, a caret and a
// byte selection, and paints bytes that differ from a clean copy in a second
// colour. Lines of 16 bytes: address, bytes, characters.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvalent::ui {

class THexView {
public:
    static constexpr wchar_t kClassName[] = L"THexView";
    static constexpr std::size_t kBytesPerLine = 16;

    // Registers the window class once per process; false when that failed.
    static bool Register(HINSTANCE instance);
    // The view of a window of this class (nullptr for another window).
    static THexView* Of(HWND window);

    // The bytes are copied; `clean` (empty: none) marks the bytes that differ.
    void SetData(std::span<const std::uint8_t> bytes, std::uint64_t firstAddress, bool addresses64,
                 std::span<const std::uint8_t> clean = {});
    // Moves the caret to a byte and scrolls it into view.
    void SetCaret(std::size_t position);
    // Selects the bytes [start, end).
    void SetSelection(std::size_t start, std::size_t end);

    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    std::uint64_t FirstAddress() const { return firstAddress_; }
    std::size_t Caret() const { return caret_; }
    std::size_t SelectionStart() const { return selectionStart_; }
    std::size_t SelectionEnd() const { return selectionEnd_; }
    bool Differs(std::size_t position) const { return position < differs_.size() && differs_[position]; }

private:
    explicit THexView(HWND window) : window_(window) {}
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void Paint(HDC dc);
    void MeasureFont();
    void UpdateScrollBar();
    int VisibleLines() const;
    std::size_t LineCount() const { return (bytes_.size() + kBytesPerLine - 1) / kBytesPerLine; }
    std::optional<std::size_t> ByteAt(int x, int y) const;
    void MoveCaret(std::ptrdiff_t delta, bool extend);
    void ScrollTo(std::size_t topLine);

    HWND window_;
    HFONT font_ = nullptr;  // not owned: WM_SETFONT
    int charWidth_ = 8;
    int lineHeight_ = 16;
    std::vector<std::uint8_t> bytes_;
    std::vector<bool> differs_;
    std::uint64_t firstAddress_ = 0;
    bool addresses64_ = false;
    std::size_t caret_ = 0;
    std::size_t selectionStart_ = 0;
    std::size_t selectionEnd_ = 0;
    std::size_t anchor_ = 0;  // where a selection made with the mouse or Shift began
    std::size_t topLine_ = 0;
    bool dragging_ = false;
};

}  // namespace corvalent::ui
