#pragma once
// How a list row is painted: its text colour, its background and whether its
// text is bold. Colours are 0x00BBGGRR, the layout of the window's colours.

#include <cstdint>
#include <optional>

namespace corvalent::views {

using Rgb = std::uint32_t;

constexpr Rgb MakeRgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return static_cast<Rgb>(red) | (static_cast<Rgb>(green) << 8) | (static_cast<Rgb>(blue) << 16);
}

inline constexpr Rgb kBlue = MakeRgb(0, 0, 255);
inline constexpr Rgb kLime = MakeRgb(0, 255, 0);
inline constexpr Rgb kRed = MakeRgb(255, 0, 0);
inline constexpr Rgb kAqua = MakeRgb(0, 255, 255);
inline constexpr Rgb kYellow = MakeRgb(255, 255, 0);

// Nothing set: the list's defaults.
struct RowPaint {
    std::optional<Rgb> text;
    std::optional<Rgb> background;
    bool bold = false;

    bool operator==(const RowPaint&) const = default;
};

}  // namespace corvalent::views
