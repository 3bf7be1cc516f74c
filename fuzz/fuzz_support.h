#pragma once
// What every fuzzer shares: reading what a parser hands back (so that the
// sanitizers see every byte a view or text claims to cover), a finding that
// stops the run, and a log that keeps nothing.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "core/format.h"
#include "core/log.h"
#include "pe/byte_view.h"
#include "support/silent_log_sink.h"

namespace corvalent::fuzzing {

// Files are laid out as images only up to this SizeOfImage (the engine takes
// up to 1 GiB): larger ones are read the same way and would only spend the
// run allocating and zeroing memory.
inline constexpr std::uint32_t kMaxLaidOutImage = 4 << 20;

// Where Touch leaves what it read: a store the optimiser must keep.
inline volatile std::uint8_t touched = 0;

// Folds bytes into a value the optimiser must keep: every byte is read.
inline void Touch(std::span<const std::uint8_t> bytes) {
    std::uint8_t folded = 0;
    for (const std::uint8_t byte : bytes) folded ^= byte;
    touched = folded;
}
inline void Touch(std::string_view text) {
    Touch(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
inline void Touch(const pe::ByteView& view) { Touch(view.span()); }
template <typename T>
void Touch(const std::optional<T>& value) {
    if (value) Touch(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&*value), sizeof(T)));
}

// A broken rule of the code under test: printed, then the process aborts so
// that libFuzzer keeps the input as a crash. The message takes the system's
// formats ("%x" is upper-case hexadecimal).
template <typename... Args>
[[noreturn]] void Finding(std::string_view format, const Args&... args) {
    std::fprintf(stderr, "FINDING: %s\n", Format(format, args...).c_str());
    std::abort();
}

// The engine logs through the activity log, which keeps lines until a sink
// attaches: a sink that drops them keeps a long run's memory flat.
inline void SilenceLog() {
    static testing::SilentLogSink sink;
    AttachLogSink(&sink);
}

}  // namespace corvalent::fuzzing
