#pragma once
// Small text helpers shared by the log, the result views and the clipboard.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalent {

// Shortens the text to the characters before its first NUL character.
void CutAtNul(std::string& text);

// The text with trailing blanks up to `width` characters; longer texts unchanged.
std::string PadRight(std::string_view text, std::size_t width);

// The text without leading and trailing blanks and control characters.
std::string_view Trim(std::string_view text);

// The text as valid UTF-8: every byte sequence that is not a character
// (a stray continuation byte, a truncated or overlong sequence, a surrogate,
// a value above U+10FFFF) becomes U+FFFD, one per maximal bad sequence.
// Valid text, embedded NULs included, is returned unchanged.
std::string ValidUtf8(std::string_view text);

// UTF-8 of little-endian UTF-16 text, as another process stores its names;
// a surrogate without its partner becomes U+FFFD, an odd last byte is dropped.
std::string Utf16LeToUtf8(std::span<const std::uint8_t> bytes);

// The lists that copy their rows to the clipboard; each copies its own way.
enum class CopyList { Hooks, Modules, Disassembly, References };

// The clipboard text for the given rows (each a list of column texts, left to
// right) of one list: columns joined by " || ", padded columns filled with
// blanks to the longest text of that column among the rows. Empty for no rows.
std::string BuildCopyLines(CopyList list, const std::vector<std::vector<std::string>>& rows);

}  // namespace corvalent
