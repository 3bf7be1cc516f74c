// psapi.dll's own GetMappedFileNameW rather than the kernel32 alias of
// Windows 7, so the i686 program still loads on older systems.
#define PSAPI_VERSION 1

#include "target/win32/process_handle.h"

#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <cstring>
#include <string>

#include "target/win32/address.h"
#include "target/win32/utf8_text.h"
#include "target/win32/native_api.h"
#include "target/win32/wow64.h"

namespace corvalent::win32 {
namespace {

constexpr DWORD kMappedFileNameChars = 32768;  // the longest path the system can name
constexpr ULONG kImageFileNameBytes = 524;
// Where the PEB keeps its loader data and API-set map pointers, in this
// build's own word size: the layout of the block PebAddress answers with.
constexpr std::uint64_t kPebLdrOffset = sizeof(void*) == 8 ? 0x18 : 0x0C;
constexpr std::uint64_t kPebApiSetMapOffset = sizeof(void*) == 8 ? 0x68 : 0x38;

}  // namespace

std::optional<MemoryRegion> Win32ProcessHandle::Query(std::uint64_t address) {
    const auto pointer = ToPointer(address);
    if (!pointer) return std::nullopt;
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQueryEx(process_.Get(), *pointer, &info, sizeof(info)) != sizeof(info)) return std::nullopt;
    MemoryRegion region;
    region.base = ToAddress(info.BaseAddress);
    region.allocationBase = ToAddress(info.AllocationBase);
    region.allocationProtect = info.AllocationProtect;
    region.size = info.RegionSize;
    region.state = info.State;
    region.protect = info.Protect;
    region.type = info.Type;
    return region;
}

bool Win32ProcessHandle::Read(std::uint64_t address, std::span<std::uint8_t> buffer) {
    const auto pointer = ToPointer(address);
    if (!pointer) return false;
    SIZE_T read = 0;
    return ReadProcessMemory(process_.Get(), *pointer, buffer.data(), buffer.size(), &read) &&
           read == buffer.size();
}

std::optional<std::uint32_t> Win32ProcessHandle::Protect(std::uint64_t address, std::uint64_t size,
                                                         std::uint32_t protect) {
    const auto pointer = ToPointer(address);
    const auto length = ToSize(size);
    if (!pointer || !length) return std::nullopt;
    DWORD old = 0;
    if (!VirtualProtectEx(process_.Get(), *pointer, *length, protect, &old)) return std::nullopt;
    return old;
}

NtStatus Win32ProcessHandle::NativeProtect(std::uint64_t address, std::uint64_t size, std::uint32_t protect,
                                           std::uint32_t& oldProtect) {
    auto base = ToPointer(address);
    auto length = ToSize(size);
    if (!base || !length) return native::kStatusInvalidParameter;
    ULONG old = 0;
    const NtStatus status = native::ProtectVirtualMemory(process_.Get(), &*base, &*length, protect, &old);
    if (NtSuccess(status)) oldProtect = old;
    return status;
}

NtStatus Win32ProcessHandle::NativeWrite(std::uint64_t address, std::span<const std::uint8_t> bytes,
                                         std::uint64_t& written) {
    const auto base = ToPointer(address);
    if (!base) return native::kStatusInvalidParameter;
    SIZE_T count = 0;
    const NtStatus status = native::WriteVirtualMemory(process_.Get(), *base, bytes.data(), bytes.size(), &count);
    if (NtSuccess(status)) written = count;
    return status;
}

std::optional<std::string> Win32ProcessHandle::MappedFileName(std::uint64_t address) {
    const auto pointer = ToPointer(address);
    if (!pointer) return std::nullopt;
    std::wstring name(kMappedFileNameChars, L'\0');
    const DWORD length = GetMappedFileNameW(process_.Get(), *pointer, name.data(), kMappedFileNameChars);
    if (length == 0) return std::nullopt;
    name.resize(wcsnlen(name.data(), std::min<std::size_t>(length, name.size())));
    return WideToUtf8(name);
}

std::optional<std::string> Win32ProcessHandle::ImageFileName() {
    alignas(UNICODE_STRING) std::array<std::uint8_t, kImageFileNameBytes> buffer{};
    const NtStatus status = native::QueryInformationProcess(process_.Get(), native::kProcessImageFileName,
                                                            buffer.data(), kImageFileNameBytes, nullptr);
    if (!NtSuccess(status)) return std::nullopt;
    UNICODE_STRING name;
    std::memcpy(&name, buffer.data(), sizeof(name));
    // The text is stored in the buffer behind the counted string that describes it.
    const std::uint64_t start = ToAddress(buffer.data());
    const std::uint64_t text = ToAddress(name.Buffer);
    if (name.Length == 0 || text < start || text - start > buffer.size() ||
        name.Length > buffer.size() - (text - start))
        return std::nullopt;
    std::wstring wide(name.Length / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), buffer.data() + (text - start), wide.size() * sizeof(wchar_t));
    return WideToUtf8(wide);
}

std::optional<bool> Win32ProcessHandle::IsWow64() { return QueryWow64(process_.Get()); }

std::optional<std::uint64_t> Win32ProcessHandle::PebAddress() {
    PROCESS_BASIC_INFORMATION basic{};
    const NtStatus status = native::QueryInformationProcess(process_.Get(), native::kProcessBasicInformation,
                                                            &basic, sizeof(basic), nullptr);
    if (!NtSuccess(status)) return std::nullopt;
    return ToAddress(basic.PebBaseAddress);
}

std::optional<std::uint64_t> Win32ProcessHandle::Wow64Information() {
    ULONG_PTR answer = 0;
    const NtStatus status = native::QueryInformationProcess(process_.Get(), native::kProcessWow64Information, &answer,
                                                            sizeof(answer), nullptr);
    if (!NtSuccess(status)) return std::nullopt;
    return answer;
}

std::optional<std::vector<bool>> Win32ProcessHandle::PagesSharedWithFile(std::uint64_t address, std::uint64_t pages) {
    constexpr std::uint64_t kPage = 0x1000;
    constexpr std::uint64_t kMostPages = 0x10000;  // 256 MB of image per query
    if (pages == 0 || pages > kMostPages || !ToPointer(address + pages * kPage)) return std::nullopt;
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> entries(static_cast<std::size_t>(pages));
    for (std::size_t k = 0; k < entries.size(); ++k) entries[k].VirtualAddress = *ToPointer(address + k * kPage);
    if (!QueryWorkingSetEx(process_.Get(), entries.data(),
                           static_cast<DWORD>(entries.size() * sizeof(PSAPI_WORKING_SET_EX_INFORMATION))))
        return std::nullopt;
    std::vector<bool> shared(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k)
        shared[k] = entries[k].VirtualAttributes.Valid != 0 && entries[k].VirtualAttributes.Shared != 0;
    return shared;
}

std::optional<std::uint64_t> Win32ProcessHandle::PebPointer(std::uint64_t offset) {
    const auto peb = PebAddress();
    if (!peb) return std::nullopt;
    std::uintptr_t pointer = 0;
    std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(&pointer), sizeof(pointer));
    if (!Read(*peb + offset, bytes)) return std::nullopt;
    return pointer;
}

std::optional<std::uint64_t> Win32ProcessHandle::LoaderDataAddress() { return PebPointer(kPebLdrOffset); }

std::optional<std::uint64_t> Win32ProcessHandle::ApiSetMapAddress() { return PebPointer(kPebApiSetMapOffset); }

}  // namespace corvalent::win32
