#pragma once
// The settings file's text: reading the seven options from it and writing
// them into it. Pure functions on texts; the file itself is settings_store's.
//
// The file is a Windows INI text with one section "global". Booleans are
// written "1"/"0" and read as integers (any value but 0 is true); integers
// are written in decimal and read in decimal or, after "0x"/"0X", in
// hexadecimal. A missing key or one whose value is no integer keeps the
// value it had before reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalent::ui {

struct OptionValues {
    bool SaveDataBase = true;
    bool DiscardMod = true;
    bool TreatHomonymous = false;
    std::int32_t PatchVal = 50;
    std::int32_t DataVerbosity = 0;
    bool TempUnprotect = true;
    bool TempSuspend = false;

    bool operator==(const OptionValues&) const = default;
};

// The option globals of the engine, and putting values into them.
OptionValues CurrentOptions();
void ApplyOptions(const OptionValues& values);

// A value read as the profile functions' integers are: optional blanks, an
// optional sign, then decimal digits or "0x"/"0X" and up to eight
// hexadecimal digits (read as a 32-bit pattern). Nothing when the text is no
// integer or does not fit 32 bits.
std::optional<std::int32_t> ParseIniInteger(std::string_view text);

// The options in the text of a settings file; keys it lacks keep `defaults`.
OptionValues ReadSettingsText(std::string_view fileText, const OptionValues& defaults);

// The text of the settings file after writing `values` into `previousText`:
// the section "global" holds the seven keys in their order (its other lines
// follow them), everything outside it is kept; a text without the section
// gets it appended. Lines end in "\r\n".
std::string WriteSettingsText(std::string_view previousText, const OptionValues& values);

}  // namespace corvalent::ui
