#include "target/win32/system_processes.h"

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <string>
#include <utility>

#include "target/win32/address.h"
#include "target/win32/utf8_text.h"
#include "target/win32/native_api.h"

namespace corvalent::win32 {
namespace {

// The record sizes of this build's bitness, as the system lays them out.
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == (sizeof(void*) == 8 ? 0x100 : 0xB8));
static_assert(sizeof(SYSTEM_THREAD_INFORMATION) == (sizeof(void*) == 8 ? 80 : 64));

constexpr ULONG kFirstQuerySize = 65536;

template <typename T>
bool ReadAt(std::span<const std::uint8_t> buffer, std::uint64_t offset, T& value) {
    if (offset > buffer.size() || sizeof(T) > buffer.size() - offset) return false;
    std::memcpy(&value, buffer.data() + offset, sizeof(T));
    return true;
}

std::string ImageNameOf(std::span<const std::uint8_t> buffer, const UNICODE_STRING& name) {
    const std::uint64_t start = ToAddress(buffer.data());
    const std::uint64_t text = ToAddress(name.Buffer);
    if (name.Buffer == nullptr || name.Length == 0 || text < start) return {};
    const std::uint64_t offset = text - start;
    if (offset > buffer.size() || name.Length > buffer.size() - offset) return {};
    std::wstring wide(name.Length / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), buffer.data() + offset, wide.size() * sizeof(wchar_t));
    return WideToUtf8(wide);
}

std::uint32_t IdOf(HANDLE id) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(id)); }

}  // namespace

std::vector<ProcessEntry> ParseSystemProcesses(std::span<const std::uint8_t> buffer) {
    std::vector<ProcessEntry> processes;
    std::uint64_t offset = 0;
    for (;;) {
        SYSTEM_PROCESS_INFORMATION record;
        if (!ReadAt(buffer, offset, record)) break;
        ProcessEntry entry;
        entry.pid = IdOf(record.UniqueProcessId);
        entry.imageName = ImageNameOf(buffer, record.ImageName);
        std::uint64_t threadOffset = offset + sizeof(record);
        for (ULONG i = 0; i < record.NumberOfThreads; ++i, threadOffset += sizeof(SYSTEM_THREAD_INFORMATION)) {
            SYSTEM_THREAD_INFORMATION thread;
            if (!ReadAt(buffer, threadOffset, thread)) break;
            entry.threadIds.push_back(IdOf(thread.ClientId.UniqueThread));
            entry.threads.push_back({IdOf(thread.ClientId.UniqueThread), thread.ThreadState, thread.WaitReason});
        }
        processes.push_back(std::move(entry));
        if (record.NextEntryOffset == 0) break;
        offset += record.NextEntryOffset;
    }
    return processes;
}

ProcessSnapshot QuerySystemProcesses() {
    std::vector<std::uint8_t> buffer(kFirstQuerySize);
    ULONG needed = 0;
    NtStatus status = native::QuerySystemInformation(native::kSystemProcessInformation, buffer.data(),
                                                     kFirstQuerySize, &needed);
    if (!NtSuccess(status)) {
        buffer.assign(needed, 0);
        status = native::QuerySystemInformation(native::kSystemProcessInformation, buffer.data(), needed, &needed);
    }
    ProcessSnapshot snapshot;
    snapshot.status = status;
    if (NtSuccess(status)) snapshot.processes = ParseSystemProcesses(buffer);
    return snapshot;
}

}  // namespace corvalent::win32
