#include "engine/code_protection.h"

#include <algorithm>

#include "core/format.h"
#include "core/log.h"
#include "pe/image_layout.h"
#include "pe/pe_format.h"

namespace corvalent {
namespace {

constexpr std::uint32_t kSectionShared = 0x10000000;
constexpr std::uint32_t kModifiers = memory::kGuard | memory::kNoCache | memory::kWriteCombine;

// By the section's execute, read and write flags, in that bit order.
constexpr std::uint32_t kProtectionByFlags[8] = {
    memory::kNoAccess,        memory::kExecute,           memory::kReadOnly,  memory::kExecuteRead,
    memory::kWriteCopy,       memory::kExecuteWriteCopy,  memory::kWriteCopy, memory::kExecuteWriteCopy,
};

void ReportChange(TProcess& process, TModule& module, const pe::SectionHeader& section, std::uint64_t address,
                  std::uint64_t size, std::uint32_t now) {
    auto hook = std::make_unique<THook>();
    hook->Process = &process;
    hook->Module = &module;
    hook->Kind = hkCodeProtection;
    hook->Rva = address - module.Base;
    hook->Address = address;
    hook->Size = size;
    hook->OldValue = SectionProtection(section.Characteristics);
    hook->NewValue = now;
    hook->RestoreAddress = address;
    hook->RestoreSize = size;
    hook->TypeText = "Code Page - Protection Changed";
    hook->ObjectText = Format("[%d] %s!", process.Pid, process.Name) + module.Name + "::[" + pe::SectionName(section) +
                       "]+" + Format("0x%x", hook->Rva - section.VirtualAddress);
    hook->InfoText = Format(AddressFormat("0x%.8x [0x%x] %s => %s", process.Is64Bit), address, size,
                            ProtectionText(static_cast<std::uint32_t>(hook->OldValue)), ProtectionText(now));
    process.Hooks->Add(std::move(hook));
}

}  // namespace

std::uint32_t SectionProtection(std::uint32_t characteristics) {
    const std::uint32_t protect = kProtectionByFlags[(characteristics >> 29) & 7];
    if ((characteristics & kSectionShared) == 0) return protect;
    if (protect == memory::kWriteCopy) return memory::kReadWrite;
    if (protect == memory::kExecuteWriteCopy) return memory::kExecuteReadWrite;
    return protect;
}

bool IsSectionProtection(std::uint32_t characteristics, std::uint32_t protect) {
    if ((protect & kModifiers) != 0) return false;
    const std::uint32_t expected = SectionProtection(characteristics);
    if (protect == expected) return true;
    // A copy-on-write page the process wrote to shows as its own read-write copy.
    return (expected == memory::kWriteCopy && protect == memory::kReadWrite) ||
           (expected == memory::kExecuteWriteCopy && protect == memory::kExecuteReadWrite);
}

std::string ProtectionText(std::uint32_t protect) {
    if (protect == 0) return "not committed";
    static constexpr struct {
        std::uint32_t value;
        std::string_view name;
    } kNames[] = {
        {memory::kNoAccess, "PAGE_NOACCESS"},         {memory::kReadOnly, "PAGE_READONLY"},
        {memory::kReadWrite, "PAGE_READWRITE"},       {memory::kWriteCopy, "PAGE_WRITECOPY"},
        {memory::kExecute, "PAGE_EXECUTE"},           {memory::kExecuteRead, "PAGE_EXECUTE_READ"},
        {memory::kExecuteReadWrite, "PAGE_EXECUTE_READWRITE"}, {memory::kExecuteWriteCopy, "PAGE_EXECUTE_WRITECOPY"},
        {memory::kGuard, "PAGE_GUARD"},               {memory::kNoCache, "PAGE_NOCACHE"},
        {memory::kWriteCombine, "PAGE_WRITECOMBINE"},
    };
    std::string text;
    std::uint32_t named = 0;
    for (const auto& name : kNames) {
        if ((protect & name.value) == 0) continue;
        if (!text.empty()) text += '|';
        text += name.name;
        named |= name.value;
    }
    return named == protect ? text : Format("0x%x", protect);
}

void CheckCodeProtection(TProcess& process, TModule& module, const pe::PeImage& cleanHeaders,
                         std::span<const MemoryRegion> regions) {
    // Below a page of alignment sections share pages, and the loader maps the image as one.
    if (cleanHeaders.SectionAlignment() < pe::kPageSize || process.Hooks == nullptr) return;
    for (const pe::SectionHeader& section : cleanHeaders.Sections()) {
        if ((section.Characteristics & pe::kSectionExecute) == 0) continue;
        const std::uint64_t span = section.VirtualSize != 0 ? section.VirtualSize : section.SizeOfRawData;
        const std::uint64_t start = module.Base + section.VirtualAddress;
        const std::uint64_t end =
            module.Base + pe::PageUp(std::min<std::uint64_t>(std::uint64_t{section.VirtualAddress} + span, cleanHeaders.SizeOfImage()));
        for (const MemoryRegion& region : regions) {
            const std::uint64_t from = std::max(region.base, start);
            const std::uint64_t to = std::min(region.base + region.size, end);
            if (from >= to) continue;
            const std::uint32_t now = region.state == memory::kCommit ? region.protect : 0;
            if (!IsSectionProtection(section.Characteristics, now)) ReportChange(process, module, section, from, to - from, now);
        }
    }
}

bool RestoreCodeProtection(const THook& finding, TargetAccess& system) {
    if (finding.Process == nullptr || finding.Kind != hkCodeProtection || finding.NewValue == 0) return false;
    const TProcess& process = *finding.Process;
    const auto handle = system.OpenProcess(process.Pid, access::kProcessQueryInformation | access::kProcessVmOperation);
    if (!handle) {
        LogErrorFmt("Error opening [%d] %s...", process.Pid, process.Name);
        return false;
    }
    // Every page must still carry what the scan saw: another protection is someone else's later change.
    const std::uint64_t end = finding.Address + finding.Size;
    for (std::uint64_t address = finding.Address; address < end;) {
        const auto region = handle->Query(address);
        const bool same = region && region->size != 0 && region->base + region->size > address &&
                          region->state == memory::kCommit && region->protect == finding.NewValue;
        if (!same) {
            LogErrorFmt(AddressFormat("Left 0x%.8x alone: its protection changed since the scan", process.Is64Bit),
                        finding.Address);
            return false;
        }
        address = region->base + region->size;
    }
    return handle->Protect(finding.Address, finding.Size, static_cast<std::uint32_t>(finding.OldValue)).has_value();
}

}  // namespace corvalent
