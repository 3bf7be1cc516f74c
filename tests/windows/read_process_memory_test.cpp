// Proves that this lane can read another process's memory: under emulated
// 32-bit Wine this only holds when guest addresses equal host addresses.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "support/child_process.h"

namespace corvalent::testing {
namespace {

TEST(Lane, ReadsAKnownValueFromAnotherProcess) {
    auto target = ChildProcess::Start(L"memory_target.exe");
    ASSERT_TRUE(target.has_value());
    const auto line = target->ReadLine(kStartTimeout);
    ASSERT_TRUE(line.has_value()) << "the target did not report its marker address";
    const auto address = static_cast<std::uintptr_t>(std::stoull(*line, nullptr, 16));

    HANDLE process = OpenProcess(PROCESS_VM_READ, FALSE, target->Id());
    ASSERT_NE(process, nullptr);
    std::uint64_t value = 0;
    SIZE_T read = 0;
    const BOOL ok = ReadProcessMemory(process, reinterpret_cast<const void*>(address), &value, sizeof(value), &read);
    CloseHandle(process);
    ASSERT_TRUE(ok);
    EXPECT_EQ(read, sizeof(value));
    EXPECT_EQ(value, 0x436F7276616C656EULL);
}

}  // namespace
}  // namespace corvalent::testing
