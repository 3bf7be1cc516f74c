#pragma once
// Checked access to untrusted bytes (a file, a copy of another process's
// memory): every read is tested against the buffer, copies its value out and
// fails with an empty result instead of reading past the end.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace corvalent::pe {

static_assert(std::endian::native == std::endian::little, "PE structures are read in host byte order");

class ByteView {
public:
    ByteView() = default;
    explicit ByteView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<const std::uint8_t> span() const { return bytes_; }

    // True when [offset, offset + length) lies inside the buffer; overflow-safe.
    bool Contains(std::uint64_t offset, std::uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }

    template <typename T>
        requires std::is_trivially_copyable_v<T>
    std::optional<T> Read(std::uint64_t offset) const {
        if (!Contains(offset, sizeof(T))) return std::nullopt;
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    // A value the caller has already proven to be inside, or 0.
    template <typename T>
    T ReadOr(std::uint64_t offset, T fallback) const {
        return Read<T>(offset).value_or(fallback);
    }

    std::optional<ByteView> Sub(std::uint64_t offset, std::uint64_t length) const {
        if (!Contains(offset, length)) return std::nullopt;
        return ByteView(bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    }

    // The bytes from `offset` to the end (empty when offset is beyond it).
    ByteView From(std::uint64_t offset) const {
        if (offset >= bytes_.size()) return {};
        return ByteView(bytes_.subspan(static_cast<std::size_t>(offset)));
    }

    // A zero-terminated text starting at `offset`, when its terminator lies
    // inside the buffer within `maxLength` characters.
    std::optional<std::string_view> CString(std::uint64_t offset, std::size_t maxLength = 4096) const {
        if (offset >= bytes_.size()) return std::nullopt;
        const std::size_t available = bytes_.size() - static_cast<std::size_t>(offset);
        const std::size_t limit = available < maxLength + 1 ? available : maxLength + 1;
        const auto* start = bytes_.data() + offset;
        const void* nul = std::memchr(start, 0, limit);
        if (nul == nullptr) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(start),
                                static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start));
    }

    // The same text, cut after `maxLength` characters when it runs longer;
    // nothing when the buffer ends before both its terminator and that length.
    std::optional<std::string_view> CStringPrefix(std::uint64_t offset, std::size_t maxLength) const {
        if (const auto whole = CString(offset, maxLength)) return whole;
        if (!Contains(offset, maxLength)) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(bytes_.data() + offset), maxLength);
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// The same checks for a buffer the caller may change (a private clean image).
class MutableByteView {
public:
    MutableByteView() = default;
    explicit MutableByteView(std::span<std::uint8_t> bytes) : bytes_(bytes) {}

    ByteView View() const { return ByteView(bytes_); }
    std::size_t size() const { return bytes_.size(); }
    std::uint8_t* data() const { return bytes_.data(); }

    template <typename T>
        requires std::is_trivially_copyable_v<T>
    bool Write(std::uint64_t offset, const T& value) const {
        if (!View().Contains(offset, sizeof(T))) return false;
        std::memcpy(bytes_.data() + offset, &value, sizeof(T));
        return true;
    }

private:
    std::span<std::uint8_t> bytes_;
};

}  // namespace corvalent::pe
