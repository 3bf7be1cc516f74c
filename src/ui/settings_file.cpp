/*
 * Converts between INI text and OptionValues without touching a file. Reading splits the text into
 * lines, follows the section headers and passes the value of each known key through
 * ParseIniInteger to StoreValue; writing copies the old lines around a freshly built section. A
 * key's position in `kKeys` is the index that KeyIndex, FormatValues and StoreValue share. Lines,
 * keys and values are views into the caller's text, which must outlive them. CurrentOptions and
 * ApplyOptions are the link to the option globals.
 */
#include "ui/settings_file.h"

#include <array>
#include <vector>

#include "core/options.h"

namespace corvalent::ui {
namespace {

constexpr std::string_view kSection = "global";
// This order is the order of writing and also gives the case numbers in FormatValues and
// StoreValue. A key added or moved here needs the same change in both, since an index without a
// case falls to `default`, which is TempSuspend.
constexpr std::array<std::string_view, 7> kKeys = {"SaveDataBase",  "DiscardMod",    "TreatHomonymous", "PatchVal",
                                                   "DataVerbosity", "TempUnprotect", "TempSuspend"};

std::string_view TrimBlanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Folds just the letters A to Z, so the result does not depend on the locale.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Takes both "\n" and "\r\n" endings. A final line break adds no empty line: "a\r\nb\n" gives "a"
// and "b", so rewriting a file does not lengthen it by a blank line each time.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The name of a section header line ("[name]"), or nothing.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = TrimBlanks(line);
    if (line.size() < 2 || line.front() != '[') return std::nullopt;
    // Text after the bracket is ignored: "[ Global ] x" gives "Global".
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return TrimBlanks(line.substr(1, close - 1));
}

struct KeyValue {
    std::string_view key;
    std::string_view value;
};

// Splits at the first '=', so later ones stay in the value, and strips one matching pair of quotes
// after the blanks: PatchVal = "50" gives the value 50. The size test keeps a lone quote from
// counting as both ends.
std::optional<KeyValue> SplitKeyValue(std::string_view line) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view value = TrimBlanks(line.substr(equals + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return KeyValue{TrimBlanks(line.substr(0, equals)), value};
}

std::optional<std::size_t> KeyIndex(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (SameName(key, kKeys[i])) return i;
    return std::nullopt;
}

std::optional<std::uint64_t> ParseDigits(std::string_view digits, unsigned base) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        value = value * base + digit;
        // Tested after each digit, so `value` is at most 0xFFFFFFFF before the next multiplication
        // and cannot overflow 64 bits, however long the text is.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return value;
}

std::string FormatValues(const OptionValues& values, std::size_t index) {
    const auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
    switch (index) {
    case 0: return flag(values.SaveDataBase);
    case 1: return flag(values.DiscardMod);
    case 2: return flag(values.TreatHomonymous);
    case 3: return std::to_string(values.PatchVal);
    case 4: return std::to_string(values.DataVerbosity);
    case 5: return flag(values.TempUnprotect);
    default: return flag(values.TempSuspend);
    }
}

void StoreValue(OptionValues& values, std::size_t index, std::int32_t value) {
    switch (index) {
    case 0: values.SaveDataBase = value != 0; break;
    case 1: values.DiscardMod = value != 0; break;
    case 2: values.TreatHomonymous = value != 0; break;
    case 3: values.PatchVal = value; break;
    case 4: values.DataVerbosity = value; break;
    case 5: values.TempUnprotect = value != 0; break;
    default: values.TempSuspend = value != 0; break;
    }
}

std::string SectionText(const OptionValues& values) {
    std::string text = "[global]\r\n";
    for (std::size_t i = 0; i < kKeys.size(); ++i) text.append(kKeys[i]).append("=").append(FormatValues(values, i)).append("\r\n");
    return text;
}

}  // namespace

OptionValues CurrentOptions() {
    return {SaveDataBase, DiscardMod, TreatHomonymous, PatchVal, DataVerbosity, TempUnprotect, TempSuspend};
}

void ApplyOptions(const OptionValues& values) {
    SaveDataBase = values.SaveDataBase;
    DiscardMod = values.DiscardMod;
    TreatHomonymous = values.TreatHomonymous;
    PatchVal = values.PatchVal;
    DataVerbosity = values.DataVerbosity;
    TempUnprotect = values.TempUnprotect;
    TempSuspend = values.TempSuspend;
}

std::optional<std::int32_t> ParseIniInteger(std::string_view text) {
    text = TrimBlanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) {
        const std::string_view digits = text.substr(2);
        // The limit counts leading zeros too: "0x000000001" has nine digits and is refused,
        // although its value is 1.
        const auto value = digits.size() <= 8 ? ParseDigits(digits, 16) : std::nullopt;
        if (!value) return std::nullopt;
        // Unsigned negation wraps, so "0xFFFFFFFF" and "-0x1" both end as the pattern 0xFFFFFFFF,
        // which is -1.
        const auto pattern = static_cast<std::uint32_t>(negative ? 0u - *value : *value);
        return static_cast<std::int32_t>(pattern);
    }
    const auto value = ParseDigits(text, 10);
    // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not. The
    // negation below is done in 64 bits because that magnitude has no positive 32-bit form.
    if (!value || *value > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return std::nullopt;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value));
}

OptionValues ReadSettingsText(std::string_view fileText, const OptionValues& defaults) {
    OptionValues values = defaults;
    std::array<bool, kKeys.size()> seen{};
    bool inSection = false;
    bool sectionDone = false;
    for (const std::string_view line : SplitLines(fileText)) {
        if (const auto name = SectionName(line)) {
            if (inSection) sectionDone = true;  // only the first "global" section counts
            inSection = !sectionDone && SameName(*name, kSection);
            continue;
        }
        if (!inSection) continue;
        const auto pair = SplitKeyValue(line);
        if (!pair) continue;
        const auto index = KeyIndex(pair->key);
        if (!index || seen[*index]) continue;
        seen[*index] = true;  // the first line of a key is the one that counts
        // The key is already marked as seen, so "PatchVal=x" followed by "PatchVal=7" keeps the
        // default and does not take 7.
        if (const auto value = ParseIniInteger(pair->value)) StoreValue(values, *index, *value);
    }
    return values;
}

// Replaces the first "global" section in place. An old text of "[Global]", "PatchVal=9" and
// "foo=1" becomes "[global]" with the seven current values, followed by "foo=1".
std::string WriteSettingsText(std::string_view previousText, const OptionValues& values) {
    std::string text;
    bool written = false;
    bool inSection = false;
    for (const std::string_view line : SplitLines(previousText)) {
        if (const auto name = SectionName(line)) {
            // Once `written` is set, a further section of the same name is copied unchanged, just
            // as reading ignores it.
            inSection = !written && SameName(*name, kSection);
            if (inSection) {
                text += SectionText(values);
                written = true;
                continue;
            }
        } else if (inSection) {
            const auto pair = SplitKeyValue(line);
            if (pair && KeyIndex(pair->key)) continue;  // replaced by the lines written above
        }
        text.append(line).append("\r\n");
    }
    if (!written) text += SectionText(values);
    return text;
}

}  // namespace corvalent::ui
