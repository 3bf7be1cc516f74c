/*
 * Copies the pixels of a window or a screen area into a Picture and writes pictures as PNG files
 * without needing a compression library. Both captures go through ReadBitmap, which lets the
 * window print itself or copies from the screen into a 32-bit bitmap. SavePng turns the pixels
 * into rows of RGB bytes, wraps them in stored zlib blocks and adds the chunks with their
 * checksums. SaveScreenshot joins the two after it has brought the window to the front and let it
 * repaint.
 */
#include "gui/window_capture.h"

#include <algorithm>

#include "support/child_process.h"
#include "target/win32/unique_handle.h"
#include "ui/message_pump.h"
#include "ui/win_handles.h"

namespace corvalent::testing {
namespace {

// With a window in `printed` that window draws itself, and x and y play no part; with null the
// area at x, y is copied from `source`. An empty area or a failed GDI call gives an empty picture.
Picture ReadBitmap(HDC source, int x, int y, int width, int height, HWND printed) {
    Picture picture;
    if (width <= 0 || height <= 0) return picture;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const ui::UniqueMemoryDc memory(CreateCompatibleDC(source));
    const ui::UniqueBitmap bitmap(CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!memory || !bitmap || bits == nullptr) return picture;
    {
        const ui::SelectedObject selected(memory.Get(), bitmap.Get());
        if (printed != nullptr) PrintWindow(printed, memory.Get(), 0);
        else BitBlt(memory.Get(), 0, 0, width, height, source, x, y, SRCCOPY);
        // GDI may batch its drawing, so it has to be flushed before the bitmap's memory is read
        // directly.
        GdiFlush();
    }
    picture.width = width;
    picture.height = height;
    const auto* words = static_cast<const std::uint32_t*>(bits);
    // Rows of 32-bit pixels need no padding, so width times height words cover the whole bitmap.
    // They are copied because the memory goes away with the bitmap.
    picture.pixels.assign(words, words + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // GDI does not define the top byte of these pixels; clearing it keeps equal colours equal.
    for (auto& pixel : picture.pixels) pixel &= 0x00FFFFFF;
    return picture;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t length, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // Subtracting the lowest bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied just when the bit shifted out was 1.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void PutBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    // The length counts the data alone, while the checksum below covers the type and the data.
    PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    PutBigEndian(out, Crc32(typed.data(), typed.size()));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::vector<std::uint8_t> StoredZlib(const std::vector<std::uint8_t>& raw) {
    std::vector<std::uint8_t> out = {0x78, 0x01};
    std::size_t offset = 0;
    do {
        // A stored block holds at most 65535 bytes: 150000 bytes become blocks of 65535, 65535 and
        // 18930, and the last one carries the final flag. Empty input still passes once through
        // the loop and gives the one empty final block the format needs.
        const std::size_t length = std::min<std::size_t>(65535, raw.size() - offset);
        out.push_back(offset + length == raw.size() ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(length & 0xFF));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        // The length is followed by its complement, low byte first in both, as deflate requires
        // for stored blocks.
        out.push_back(static_cast<std::uint8_t>(~length & 0xFF));
        out.push_back(static_cast<std::uint8_t>((~length >> 8) & 0xFF));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
                   raw.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
    } while (offset < raw.size());
    // The Adler-32 checksum that ends a zlib stream is taken over the raw bytes, not the blocks,
    // and is stored high byte first.
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBigEndian(out, (b << 16) | a);
    return out;
}

}  // namespace

COLORREF Picture::At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return CLR_INVALID;
    const std::uint32_t pixel = pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    // The stored order is red, green, blue from the high byte down, but a COLORREF has red lowest:
    // 0x00112233 comes out as 0x00332211.
    return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
}

Picture CaptureWindow(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    const ui::WindowDc screen(nullptr);
    return ReadBitmap(screen.Get(), 0, 0, rect.right - rect.left, rect.bottom - rect.top, window);
}

Picture CaptureScreen(const RECT& area) {
    const ui::WindowDc screen(nullptr);
    return ReadBitmap(screen.Get(), area.left, area.top, area.right - area.left, area.bottom - area.top, nullptr);
}

bool SavePng(const Picture& picture, const std::wstring& path) {
    std::vector<std::uint8_t> raw;
    // Each row takes a filter byte and three bytes per pixel, so a picture 2 wide and 2 high needs
    // 14 bytes.
    raw.reserve(static_cast<std::size_t>(picture.height) * (static_cast<std::size_t>(picture.width) * 3 + 1));
    for (int y = 0; y < picture.height; ++y) {
        raw.push_back(0);  // no filter
        for (int x = 0; x < picture.width; ++x) {
            const COLORREF color = picture.At(x, y);
            raw.push_back(GetRValue(color));
            raw.push_back(GetGValue(color));
            raw.push_back(GetBValue(color));
        }
    }
    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    PutBigEndian(header, static_cast<std::uint32_t>(picture.width));
    PutBigEndian(header, static_cast<std::uint32_t>(picture.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB
    PutChunk(file, "IHDR", header);
    PutChunk(file, "IDAT", StoredZlib(raw));
    PutChunk(file, "IEND", {});

    const win32::UniqueFileHandle handle(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return false;
    DWORD written = 0;
    return WriteFile(handle.Get(), file.data(), static_cast<DWORD>(file.size()), &written, nullptr) &&
           written == file.size();
}

std::wstring ScreenshotFolder() {
    // The build folder is the parent of the folder the test program lies in.
    std::wstring folder = BesideThisProgram(L"");
    // The last separator has to go first, or the cut below would find it and stay in the same
    // folder. "C:\build\tests\" becomes "C:\build\tests", then "C:\build\".
    folder.pop_back();
    folder = folder.substr(0, folder.find_last_of(L"\\/") + 1) + L"ui-screenshots";
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

Picture SaveScreenshot(HWND window, const std::wstring& name, bool wholeWindow) {
    // Top left, so that a window grown at a higher DPI is on the screen whole.
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
    // Messages are dispatched for a moment so that drawing still under way can reach the screen
    // before it is copied.
    ui::DelayPumping(150);
    RECT area{};
    if (wholeWindow) {
        GetWindowRect(window, &area);
    } else {
        // No window manager draws a frame on the test display: the client area is what shows.
        GetClientRect(window, &area);
        // The rectangle is passed as two points, which turns its corners from client into screen
        // coordinates.
        MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&area), 2);
    }
    const Picture picture = CaptureScreen(area);
    SavePng(picture, ScreenshotFolder() + L"\\" + name + L".png");
    return picture;
}

}  // namespace corvalent::testing
