#pragma once
// How list columns compare when the user sorts them by a click on a header.

#include <cstdint>
#include <string_view>

namespace corvalent::views {

// Compares character by character after mapping the letters a to z onto A to
// Z (no other case folding); a text that is the start of the other sorts
// first. Negative, zero or positive.
int CompareUpperAscii(std::string_view left, std::string_view right);

// The number a column text stands for: "0x" introduces hexadecimal, anything
// else reads as decimal, and a text that is no number counts as 0. Up to
// eight hexadecimal digits read as a signed 32-bit value (a value with the
// highest bit set is negative), as the 32-bit build always did; longer ones
// (the addresses of 64-bit processes) as a signed 64-bit value.
std::int64_t ReadColumnNumber(std::string_view text);

// The order of two rows as the column's sort flag asks: ascending when
// `ascending`, else descending. Negative: left first.
inline int Directed(int comparison, bool ascending) { return ascending ? comparison : -comparison; }

}  // namespace corvalent::views
