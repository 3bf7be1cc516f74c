// Proves that this lane can read another process's memory (under emulated
// 32-bit Wine this only holds when guest addresses equal host addresses), and
// that the cross-process calls the scanner needs answer for a target of the
// lane's own kind: region queries, protection changes, thread suspension and
// debug registers, through the seam.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "support/child_process.h"
#include "target/win32/win32_target_access.h"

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

TEST(Lane, RegionsProtectionsAndThreadContextsOfAnotherProcessAnswer) {
    auto target = ChildProcess::Start(L"memory_target.exe");
    ASSERT_TRUE(target.has_value());
    const auto line = target->ReadLine(kStartTimeout);
    ASSERT_TRUE(line.has_value());
    const std::uint64_t address = std::stoull(*line, nullptr, 16);
    Win32TargetAccess system;

    const auto process = system.OpenProcess(target->Id(), access::kProcessQueryInformation | access::kProcessVmOperation);
    ASSERT_NE(process, nullptr);
    const auto region = process->Query(address);
    ASSERT_TRUE(region.has_value());
    EXPECT_LE(region->base, address);
    EXPECT_GT(region->base + region->size, address);
    const auto old = process->Protect(address, 8, memory::kReadWrite | memory::kGuard);
    ASSERT_TRUE(old.has_value());
    EXPECT_NE(process->Query(address)->protect & memory::kGuard, 0u);
    EXPECT_TRUE(process->Protect(address, 8, *old).has_value());

    const auto threads = system.ThreadSnapshot();
    ASSERT_TRUE(threads.has_value());
    std::uint32_t threadId = 0;
    for (const ThreadEntry& thread : *threads)
        if (thread.ownerProcessId == target->Id()) threadId = thread.threadId;
    ASSERT_NE(threadId, 0u);
    const auto thread = system.OpenThread(threadId, access::kThreadSuspendResume | access::kThreadGetContext |
                                                        access::kThreadSetContext);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(thread->Suspend());
    auto registers = thread->GetDebugRegisters(ThreadContextKind::Native);
    ASSERT_TRUE(registers.has_value());
    DebugRegisters changed = *registers;
    changed.dr[0] = address;
    EXPECT_TRUE(thread->SetDebugRegisters(ThreadContextKind::Native, changed));
    EXPECT_EQ(thread->GetDebugRegisters(ThreadContextKind::Native)->dr[0], address);
    EXPECT_TRUE(thread->SetDebugRegisters(ThreadContextKind::Native, *registers));
    EXPECT_TRUE(thread->Resume());
}

}  // namespace
}  // namespace corvalent::testing
