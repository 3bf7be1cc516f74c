#include "core/text.h"

#include <algorithm>
#include <array>

namespace corvalent {
namespace {

constexpr std::string_view kSeparator = " || ";
constexpr std::string_view kLineEnd = "\r\n";

struct CopyLayout {
    std::size_t columns;                 // columns copied, counted from the first
    std::array<bool, 5> padded;          // per copied column
    bool trimFirstColumn;
};

constexpr CopyLayout LayoutOf(CopyList list) {
    switch (list) {
    case CopyList::Hooks: return {5, {true, true, true, true, false}, true};
    case CopyList::Modules: return {5, {true, false, false, true, false}, false};
    case CopyList::Disassembly: return {3, {true, true, true, false, false}, true};
    case CopyList::References: return {3, {true, true, true, false, false}, false};
    }
    return {0, {}, false};
}

std::string_view Column(const std::vector<std::string>& row, std::size_t index) {
    return index < row.size() ? std::string_view(row[index]) : std::string_view();
}

// A single module row: the first three columns always, the last two each with
// its separator only when it has text; no line end.
std::string SingleModuleLine(const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t column = 0; column < 5; ++column) {
        const std::string_view text = Column(row, column);
        if (column >= 3 && text.empty()) continue;
        if (column > 0) line += kSeparator;
        line += text;
    }
    return line;
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Utf8Lead {
    std::size_t length;                     // bytes of the whole sequence; 0: not a lead byte
    unsigned char secondLow, secondHigh;    // the range the second byte must lie in
};

// What a first byte promises (Unicode's table of well-formed sequences).
constexpr Utf8Lead LeadOf(unsigned char byte) {
    if (byte < 0x80) return {1, 0, 0};
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

}  // namespace

void CutAtNul(std::string& text) {
    const auto nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
}

std::string PadRight(std::string_view text, std::size_t width) {
    std::string result(text);
    if (result.size() < width) result.append(width - result.size(), ' ');
    return result;
}

std::string_view Trim(std::string_view text) {
    const auto isSpaceOrControl = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && isSpaceOrControl(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpaceOrControl(text.back())) text.remove_suffix(1);
    return text;
}

std::string ValidUtf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Lead lead = LeadOf(static_cast<unsigned char>(text[at]));
        std::size_t good = lead.length == 0 ? 0 : 1;  // bytes of the sequence that fit so far
        while (good != 0 && good < lead.length && at + good < text.size()) {
            const auto byte = static_cast<unsigned char>(text[at + good]);
            const bool fits = good == 1 ? byte >= lead.secondLow && byte <= lead.secondHigh : byte >= 0x80 && byte <= 0xBF;
            if (!fits) break;
            ++good;
        }
        if (good != 0 && good == lead.length) {
            result.append(text.substr(at, good));
        } else {
            result += kReplacementCharacter;  // one for the maximal part that began a character
        }
        at += std::max<std::size_t>(good, 1);
    }
    return result;
}

std::string BuildCopyLines(CopyList list, const std::vector<std::vector<std::string>>& rows) {
    if (rows.empty()) return {};
    if (list == CopyList::Modules && rows.size() == 1) return SingleModuleLine(rows.front());

    const CopyLayout layout = LayoutOf(list);
    const auto cell = [&](const std::vector<std::string>& row, std::size_t column) {
        const std::string_view text = Column(row, column);
        return column == 0 && layout.trimFirstColumn ? Trim(text) : text;
    };
    std::array<std::size_t, 5> widths{};
    for (const auto& row : rows)
        for (std::size_t column = 0; column < layout.columns; ++column)
            widths[column] = std::max(widths[column], cell(row, column).size());

    std::string text;
    for (const auto& row : rows) {
        for (std::size_t column = 0; column < layout.columns; ++column) {
            if (column > 0) text += kSeparator;
            text += layout.padded[column] ? PadRight(cell(row, column), widths[column]) : std::string(cell(row, column));
        }
        text += kLineEnd;
    }
    return text;
}

namespace {

void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string Utf16LeToUtf8(std::span<const std::uint8_t> bytes) {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    const std::size_t units = bytes.size() / 2;
    const auto unitAt = [&](std::size_t i) -> std::uint32_t { return bytes[2 * i] | (bytes[2 * i + 1] << 8); };
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t unit = unitAt(i);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
            const std::uint32_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low < 0xE000) {
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        AppendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? kReplacement : unit);
    }
    return out;
}

}  // namespace corvalent
