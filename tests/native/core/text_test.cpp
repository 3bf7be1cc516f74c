/*
 * Pins down the exact output of the text helpers and the CRC-32 code. Most tests compare small
 * literal inputs with full expected strings, so spaces, separators and line ends count as much as
 * the words. The conversion tests run tables of named cases and print the name when one fails. The
 * copy tests show that each kind of list has its own rules for trimming, padding and line ends.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include "core/crc32.h"

namespace corvalent {
namespace {

TEST(Text, CutAtNulPadRightTrim) {
    std::string plain = "abc";
    CutAtNul(plain);
    EXPECT_EQ(plain, "abc");
    // The explicit length keeps the bytes after the NUL; without it the string would be built
    // empty and the cut would have nothing to do.
    std::string leadingNul("\0abc", 4);
    CutAtNul(leadingNul);
    EXPECT_EQ(leadingNul, "");
    // 24 is 19 characters of name, the NUL and the four of the tail.
    std::string inner("kernel32.dll->Sleep\0junk", 24);
    CutAtNul(inner);
    EXPECT_EQ(inner, "kernel32.dll->Sleep");

    EXPECT_EQ(PadRight("ab", 4), "ab  ");
    // A width smaller than the text leaves it whole: padding never cuts.
    EXPECT_EQ(PadRight("abcd", 2), "abcd");
    EXPECT_EQ(PadRight("", 0), "");
    EXPECT_EQ(Trim(" \t[1] x.exe\r\n "), "[1] x.exe");
    EXPECT_EQ(Trim("   "), "");
}

// A sequence that starts well but breaks off gives one replacement, while bytes that cannot belong
// together are replaced one by one. E6 B8 at the end is a valid beginning, so it gives one; in ED
// A0 80 the A0 may not follow ED, so all three bytes are replaced separately. The byte that breaks
// a sequence is kept if it is valid itself, like the z.
TEST(Text, ValidUtf8ReplacesEveryBadSequenceOnce) {
    const std::string bad = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ASCII", "kernel32.dll", "kernel32.dll"},
        {"two, three and four bytes", "Jos\xC3\xA9 \xE6\xB8\xAC \xF0\x9F\x98\x80", "Jos\xC3\xA9 \xE6\xB8\xAC \xF0\x9F\x98\x80"},
        {"a full-width digit stays itself", "kernel3\xEF\xBC\x92.dll", "kernel3\xEF\xBC\x92.dll"},
        {"an embedded NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"a Latin-1 byte", "Jos\xE9.exe", "Jos" + bad + ".exe"},
        {"a Shift-JIS pair", "\x83\x65", bad + "e"},
        {"bytes that never begin a character", "\xFF\xFE", bad + bad},
        {"an overlong slash", "\xC0\xAF", bad + bad},
        {"a surrogate", "\xED\xA0\x80", bad + bad + bad},
        {"above U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
        {"a sequence cut short by the end", "ab\xE6\xB8", "ab" + bad},
        {"a sequence cut short by ASCII", "\xE6\xB8z", bad + "z"},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidUtf8(c.text), c.expected) << c.name;
    const std::string large(32768, 'x');
    EXPECT_EQ(ValidUtf8(large), large);
}

// Units are read low byte first. The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. A surrogate without its partner becomes U+FFFD and the unit after it is still
// converted, while a single byte left at the end is dropped.
TEST(Text, Utf16LeToUtf8) {
    const struct {
        std::string name;
        std::vector<std::uint8_t> in;
        std::string out;
    } cases[] = {
        {"ASCII", {'a', 0, '.', 0, 'd', 0}, "a.d"},
        {"two and three bytes", {0x36, 0x04, 0xAC, 0x20}, "\xD0\xB6\xE2\x82\xAC"},  // U+0436, U+20AC
        {"a surrogate pair", {0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},       // U+1F600
        {"a lone high surrogate", {0x3D, 0xD8, 'a', 0}, "\xEF\xBF\xBD" "a"},
        {"a lone low surrogate at the end", {'a', 0, 0x00, 0xDE}, "a\xEF\xBF\xBD"},
        {"an odd last byte", {'a', 0, 'b'}, "a"},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf16LeToUtf8(c.in), c.out) << c.name;
}

TEST(CopyLines, EveryListCopiesItsOwnWay) {
    const std::vector<std::vector<std::string>> hookRows = {
        {" a.dll+0x10 ", "[0x00401000] => b", "Inline - INT 3 ", "push ebp", "int3"},
        {"kernel32.dll->Sleep", "x", "IAT - Intermodular", "", ""},
    };
    // Hook fields are trimmed before the widths are measured, then padded to the widest in their
    // column: the first is filled from 10 to 19 characters. The last column is not padded.
    EXPECT_EQ(BuildCopyLines(CopyList::Hooks, hookRows),
              "a.dll+0x10          || [0x00401000] => b || Inline - INT 3     || push ebp || int3\r\n"
              "kernel32.dll->Sleep || x                 || IAT - Intermodular ||          || \r\n");

    const std::vector<std::vector<std::string>> moduleRows = {
        {" a.dll", "0x10000000", "0x1000", "C:\\a.dll", "info"},
        {"bb.dll", "0x20000000", "0x20000", "C:\\x\\bb.dll", ""},
    };
    // Module rows keep the leading space of a name, and the size column is left unpadded although
    // the path column is filled.
    EXPECT_EQ(BuildCopyLines(CopyList::Modules, moduleRows),
              " a.dll || 0x10000000 || 0x1000 || C:\\a.dll    || info\r\n"
              "bb.dll || 0x20000000 || 0x20000 || C:\\x\\bb.dll || \r\n");

    // A single module row is copied without a line end.
    EXPECT_EQ(BuildCopyLines(CopyList::Modules, {{"a.dll", "0x1", "0x2", "C:\\a.dll", "info"}}),
              "a.dll || 0x1 || 0x2 || C:\\a.dll || info");
    // In a single row empty fields vanish with their separators, so in the next case the info
    // directly follows the size.
    EXPECT_EQ(BuildCopyLines(CopyList::Modules, {{"$exR", "0x1", "0x2", "", ""}}), "$exR || 0x1 || 0x2");
    EXPECT_EQ(BuildCopyLines(CopyList::Modules, {{"$exR", "0x1", "0x2", "", "Execute"}}),
              "$exR || 0x1 || 0x2 || Execute");

    // The byte column keeps its trailing space, which counts towards the width of 6, and here the
    // last column is padded too.
    EXPECT_EQ(BuildCopyLines(CopyList::Disassembly, {{" a.dll [00401000]", "55 ", "push ebp"},
                                                     {"a.dll [00401001]", "8B EC ", "mov ebp, esp"}}),
              "a.dll [00401000] || 55     || push ebp    \r\n"
              "a.dll [00401001] || 8B EC  || mov ebp, esp\r\n");

    // The fourth field is left out of the copy, and even a single row gets its line end.
    EXPECT_EQ(BuildCopyLines(CopyList::References, {{"[0x00401000] a.exe+0x1000", "CALL DWORD PTR []", "k.dll->Sleep",
                                                     "self-reference"}}),
              "[0x00401000] a.exe+0x1000 || CALL DWORD PTR [] || k.dll->Sleep\r\n");

    EXPECT_EQ(BuildCopyLines(CopyList::Hooks, {}), "");
}

TEST(Crc32, CheckValueAndIncrementalUpdate) {
    const std::string digits = "123456789";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size());
    // 0xCBF43926 is the published check value of the common CRC-32 for these nine digits.
    EXPECT_EQ(ComputeCrc32(bytes), 0xCBF43926u);
    Crc32 crc;
    // Splitting the input into 4 and 5 bytes must not change the result, so the state has to carry
    // over between updates.
    crc.Update(bytes.first(4));
    crc.Update(bytes.subspan(4));
    EXPECT_EQ(crc.Value(), 0xCBF43926u);
    EXPECT_EQ(ComputeCrc32({}), 0u);
}

}  // namespace
}  // namespace corvalent
