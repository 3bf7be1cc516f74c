#pragma once
// An open process of the Win32 seam.

#include <utility>

#include "target/target_access.h"
#include "target/win32/unique_handle.h"

namespace corvalent::win32 {

class Win32ProcessHandle final : public ProcessHandle {
public:
    explicit Win32ProcessHandle(UniqueHandleOrNull process) : process_(std::move(process)) {}

    std::optional<MemoryRegion> Query(std::uint64_t address) override;
    bool Read(std::uint64_t address, std::span<std::uint8_t> buffer) override;
    std::optional<std::uint32_t> Protect(std::uint64_t address, std::uint64_t size, std::uint32_t protect) override;
    NtStatus NativeProtect(std::uint64_t address, std::uint64_t size, std::uint32_t protect,
                           std::uint32_t& oldProtect) override;
    NtStatus NativeWrite(std::uint64_t address, std::span<const std::uint8_t> bytes,
                         std::uint64_t& written) override;
    std::optional<std::string> MappedFileName(std::uint64_t address) override;
    std::optional<std::string> ImageFileName() override;
    std::optional<bool> IsWow64() override;
    std::optional<std::uint64_t> LoaderDataAddress() override;
    std::optional<std::uint64_t> ApiSetMapAddress() override;
    std::optional<std::uint64_t> PebAddress() override;
    std::optional<std::uint64_t> Wow64Information() override;
    std::optional<std::vector<bool>> PagesSharedWithFile(std::uint64_t address, std::uint64_t pages) override;

private:
    // A pointer-sized field of the process environment block.
    std::optional<std::uint64_t> PebPointer(std::uint64_t offset);

    UniqueHandleOrNull process_;
};

}  // namespace corvalent::win32
