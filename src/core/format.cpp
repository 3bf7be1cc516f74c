#include "core/format.h"

#include <cassert>
#include <charconv>

namespace corvalent {
namespace {

constexpr std::string_view kMissingArgument = "<?>";

std::string Hex(std::uint64_t value, std::size_t minDigits) {
    char digits[16];
    std::size_t count = 0;
    do {
        digits[count++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::string result(minDigits > count ? minDigits - count : 0, '0');
    while (count > 0) result += digits[--count];
    return result;
}

// Hexadecimal shows a negative number as its 32-bit pattern when it fits in
// 32 bits (as a target's dword), otherwise as its 64-bit pattern.
std::uint64_t HexPattern(const FormatArg& arg) {
    if (arg.kind() == FormatArg::Kind::Unsigned) return arg.unsignedValue();
    const std::int64_t value = arg.signedValue();
    if (value < 0 && value >= INT32_MIN) return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    return static_cast<std::uint64_t>(value);
}

std::string Decimal(const FormatArg& arg) {
    return arg.kind() == FormatArg::Kind::Signed ? std::to_string(arg.signedValue())
                                                  : std::to_string(arg.unsignedValue());
}

std::string Mismatch(char conversion, const FormatArg& arg) {
    assert(!"format argument does not match its conversion");
    if (arg.kind() == FormatArg::Kind::Text) return "<%" + std::string(1, conversion) + ":" + std::string(arg.text()) + ">";
    return "<%" + std::string(1, conversion) + ":" + Decimal(arg) + ">";
}

}  // namespace

std::string AddressFormat(std::string_view format, bool is64) {
    std::string result(format);
    if (!is64) return result;
    for (std::size_t at = result.find("%.8x"); at != std::string::npos; at = result.find("%.8x", at + 5))
        result.replace(at, 4, "%.16x");
    return result;
}

std::string FormatText(std::string_view format, std::initializer_list<FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 16);
    auto next = args.begin();
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i++];
        if (c != '%' || i >= format.size()) {
            out += c;
            continue;
        }
        if (format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Optional precision ".N" (only meaningful for %x).
        std::size_t precision = 0;
        const std::size_t specStart = i - 1;
        if (format[i] == '.') {
            const auto [end, error] = std::from_chars(format.data() + i + 1, format.data() + format.size(), precision);
            if (error != std::errc() || precision > 64) precision = 0;
            i = static_cast<std::size_t>(end - format.data());
        }
        if (i >= format.size()) {
            out.append(format.substr(specStart));
            break;
        }
        const char conversion = format[i++];
        if (conversion != 'd' && conversion != 's' && conversion != 'x') {
            assert(!"unknown format conversion");
            out.append(format.substr(specStart, i - specStart));
            continue;
        }
        if (next == args.end()) {
            assert(!"format needs more arguments than were given");
            out += kMissingArgument;
            continue;
        }
        const FormatArg& arg = *next++;
        switch (conversion) {
        case 'd':
            out += arg.kind() == FormatArg::Kind::Text ? Mismatch('d', arg) : Decimal(arg);
            break;
        case 'x':
            out += arg.kind() == FormatArg::Kind::Text ? Mismatch('x', arg) : Hex(HexPattern(arg), precision);
            break;
        default:  // 's'
            out += arg.kind() == FormatArg::Kind::Text ? std::string(arg.text()) : Mismatch('s', arg);
            break;
        }
    }
    assert(next == args.end() && "format was given more arguments than it uses");
    return out;
}

}  // namespace corvalent
