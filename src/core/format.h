#pragma once
// The system's message formatting: "%d" signed decimal, "%s" text, "%x"
// upper-case hexadecimal without prefix, "%.Nx" the same with at least N
// digits, "%%" a percent sign. Arguments are typed, so a wrong argument can
// never read memory it should not: a mismatch renders a visible marker (and
// asserts in debug builds).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvalent {

class FormatArg {
public:
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
    FormatArg(T value) : kind_(Kind::Signed), signed_(value) {}  // NOLINT(google-explicit-constructor)

    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
    FormatArg(T value) : kind_(Kind::Unsigned), unsigned_(value) {}  // NOLINT(google-explicit-constructor)

    FormatArg(bool value) : kind_(Kind::Unsigned), unsigned_(value ? 1u : 0u) {}  // NOLINT
    FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}          // NOLINT
    FormatArg(const std::string& text) : kind_(Kind::Text), text_(text) {}        // NOLINT
    FormatArg(const char* text) : kind_(Kind::Text), text_(text ? text : "") {}   // NOLINT

    enum class Kind { Signed, Unsigned, Text };
    Kind kind() const { return kind_; }
    std::int64_t signedValue() const { return signed_; }
    std::uint64_t unsignedValue() const { return unsigned_; }
    std::string_view text() const { return text_; }

private:
    Kind kind_;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    std::string_view text_;
};

std::string FormatText(std::string_view format, std::initializer_list<FormatArg> args);

// The format with every "%.8x" (a 32-bit address) widened to "%.16x" when
// the target is a 64-bit process; unchanged otherwise.
std::string AddressFormat(std::string_view format, bool is64);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
    return FormatText(format, {FormatArg(args)...});
}

}  // namespace corvalent
