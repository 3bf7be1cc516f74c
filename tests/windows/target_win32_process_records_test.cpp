// Walking the system's process records never reads outside the buffer the
// system filled, whatever its counts and pointers say.
#include <gtest/gtest.h>

#include <windows.h>

#include <winternl.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "target/win32/system_processes.h"

namespace corvalent::testing {
namespace {

using win32::ParseSystemProcesses;

constexpr std::size_t kRecordSize = sizeof(SYSTEM_PROCESS_INFORMATION);
constexpr std::size_t kThreadSize = sizeof(SYSTEM_THREAD_INFORMATION);

// A buffer laid out as the system fills it; the name pointers point into it.
class RecordBuffer {
public:
    explicit RecordBuffer(std::size_t size) : bytes_(size) {}

    struct Record {
        std::size_t at = 0;
        ULONG next = 0;
        std::uintptr_t pid = 0;
        std::vector<std::uintptr_t> threads = {};
        ULONG claimedThreads = 0;  // NumberOfThreads when it should not match `threads`
        const wchar_t* name = nullptr;
        std::size_t nameAt = 0;  // where the name's text goes; 0: none stored
        const void* namePointer = nullptr;  // a name pointer of its own choosing
        USHORT nameLength = 0;  // in bytes, when it should not match `name`
    };

    void Add(const Record& record) {
        SYSTEM_PROCESS_INFORMATION process{};
        process.NextEntryOffset = record.next;
        process.NumberOfThreads =
            record.claimedThreads != 0 ? record.claimedThreads : static_cast<ULONG>(record.threads.size());
        process.UniqueProcessId = reinterpret_cast<HANDLE>(record.pid);
        if (record.name != nullptr) {
            const std::size_t length = std::wcslen(record.name) * sizeof(wchar_t);
            std::memcpy(bytes_.data() + record.nameAt, record.name, length);
            process.ImageName.Buffer = reinterpret_cast<PWSTR>(bytes_.data() + record.nameAt);
            process.ImageName.Length = static_cast<USHORT>(length);
        }
        if (record.namePointer != nullptr)
            process.ImageName.Buffer = static_cast<PWSTR>(const_cast<void*>(record.namePointer));
        if (record.nameLength != 0) process.ImageName.Length = record.nameLength;
        std::memcpy(bytes_.data() + record.at, &process, kRecordSize);
        for (std::size_t i = 0; i < record.threads.size(); ++i) {
            SYSTEM_THREAD_INFORMATION thread{};
            thread.ClientId.UniqueThread = reinterpret_cast<HANDLE>(record.threads[i]);
            std::memcpy(bytes_.data() + record.at + kRecordSize + i * kThreadSize, &thread, kThreadSize);
        }
    }

    std::span<const std::uint8_t> Bytes(std::size_t size) const { return {bytes_.data(), size}; }
    std::span<const std::uint8_t> Bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

TEST(SystemProcessRecords, ChainOfRecordsGivesIdsNamesAndThreads) {
    RecordBuffer buffer(4096);
    const ULONG second = kRecordSize + 2 * kThreadSize + 64;
    buffer.Add({.at = 0, .next = second, .pid = 0, .threads = {0}});  // the idle process: no name
    buffer.Add({.at = second, .next = 0, .pid = 0x1F4, .threads = {0x1F8, 0x200, 0x204},
                .name = L"a.exe", .nameAt = 3000});
    const auto processes = ParseSystemProcesses(buffer.Bytes());
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0].pid, 0u);
    EXPECT_EQ(processes[0].imageName, "");
    EXPECT_EQ(processes[0].threadIds, std::vector<std::uint32_t>{0});
    EXPECT_EQ(processes[1].pid, 0x1F4u);
    EXPECT_EQ(processes[1].imageName, "a.exe");
    EXPECT_EQ(processes[1].threadIds, (std::vector<std::uint32_t>{0x1F8, 0x200, 0x204}));
}

TEST(SystemProcessRecords, ThreadsThatDoNotFitAreLeftOut) {
    RecordBuffer buffer(4096);
    buffer.Add({.at = 0, .pid = 8, .threads = {12, 16, 20}});
    const auto truncated = ParseSystemProcesses(buffer.Bytes(kRecordSize + 2 * kThreadSize + kThreadSize / 2));
    ASSERT_EQ(truncated.size(), 1u);
    EXPECT_EQ(truncated[0].threadIds, (std::vector<std::uint32_t>{12, 16}));

    RecordBuffer overclaimed(kRecordSize + kThreadSize);
    overclaimed.Add({.at = 0, .pid = 8, .threads = {12}, .claimedThreads = 0xFFFFFFFF});
    const auto processes = ParseSystemProcesses(overclaimed.Bytes());
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes[0].threadIds, std::vector<std::uint32_t>{12});
}

TEST(SystemProcessRecords, WalkStopsAtARecordBeyondTheBuffer) {
    RecordBuffer buffer(2 * kRecordSize);
    buffer.Add({.at = 0, .next = static_cast<ULONG>(kRecordSize + 8), .pid = 4});
    EXPECT_EQ(ParseSystemProcesses(buffer.Bytes()).size(), 1u);

    RecordBuffer farAway(2 * kRecordSize);
    farAway.Add({.at = 0, .next = 0xFFFFFFF0, .pid = 4});
    EXPECT_EQ(ParseSystemProcesses(farAway.Bytes()).size(), 1u);

    EXPECT_TRUE(ParseSystemProcesses(buffer.Bytes(kRecordSize - 1)).empty());
}

TEST(SystemProcessRecords, NamesOutsideTheBufferReadAsEmpty) {
    static const wchar_t elsewhere[] = L"outside.exe";
    RecordBuffer buffer(1024);
    const ULONG step = kRecordSize + 16;
    buffer.Add({.at = 0, .next = step, .pid = 4, .namePointer = elsewhere, .nameLength = 22});
    buffer.Add({.at = step, .next = step, .pid = 8, .name = L"ab", .nameAt = 1020, .nameLength = 8});
    buffer.Add({.at = 2 * step, .next = 0, .pid = 12, .name = L"ok.exe", .nameAt = 2 * step + kRecordSize});
    const auto processes = ParseSystemProcesses(buffer.Bytes());
    ASSERT_EQ(processes.size(), 3u);
    EXPECT_EQ(processes[0].imageName, "");
    EXPECT_EQ(processes[1].imageName, "");
    EXPECT_EQ(processes[2].imageName, "ok.exe");
}

}  // namespace
}  // namespace corvalent::testing
