#include "engine/thread_code.h"

#include <algorithm>
#include <array>
#include <vector>

#include "disasm/call_sites.h"
#include "pe/relocations.h"

namespace corvalent {
namespace {

constexpr std::uint64_t kCallWindow = 15;  // the longest instruction

}  // namespace

struct TargetCode::ModuleCode {
    std::unique_ptr<CleanImageView> view;
    std::optional<pe::PeImage> headers;
    pe::UnwindTable unwind;
    CleanCode code;
};

bool IsExecutable(const MemoryRegion& region) {
    const std::uint32_t base = region.protect & 0xFF;
    return region.state == memory::kCommit && (region.protect & memory::kGuard) == 0 &&
           (base == memory::kExecute || base == memory::kExecuteRead || base == memory::kExecuteReadWrite ||
            base == memory::kExecuteWriteCopy);
}

bool IsReadable(const MemoryRegion& region) {
    const std::uint32_t base = region.protect & 0xFF;
    return region.state == memory::kCommit && (region.protect & memory::kGuard) == 0 && base != memory::kNoAccess &&
           base != memory::kExecute && base != 0;
}

TargetCode::TargetCode(const TProcess& process, TargetAccess& system, ProcessHandle& handle, disasm::CodeMode mode)
    : process_(process), system_(system), handle_(handle), mode_(mode) {}

TargetCode::~TargetCode() = default;

TargetCode::ModuleCode* TargetCode::CodeOf(const TModule& module) {
    auto [entry, inserted] = modules_.try_emplace(&module);
    if (!inserted) return entry->second.get();
    if (module.Kind != mkModule && module.Kind != mkHiddenImage) return nullptr;
    MapFailure failure;
    auto view = system_.MapCleanImage(module.Path, failure);
    if (!view) return nullptr;
    auto code = std::make_unique<ModuleCode>();
    code->headers = pe::PeImage::Parse(pe::ByteView(view->Bytes()), pe::Layout::Image);
    if (!code->headers) return nullptr;
    // Relocated to the target's base, its bytes compare with the target's as they are.
    pe::TRelocList relocations;
    pe::RelocateCleanImage(pe::MutableByteView(view->Bytes()), *code->headers, module.Base, relocations);
    code->view = std::move(view);
    code->unwind = pe::UnwindTable::Of(*code->headers);
    code->code = {module.Base, &*code->headers, &code->unwind};
    entry->second = std::move(code);
    return entry->second.get();
}

const TModule* TargetCode::ImageModuleAt(std::uint64_t address) {
    const TModule* module = process_.Modules.FindByAddress(address);
    if (module == nullptr || (module->Kind != mkModule && module->Kind != mkHiddenImage)) return nullptr;
    // The entry must name the image mapped there: a loader entry can lie about its size.
    const MemoryRegion* region = RegionAt(address);
    if (region == nullptr || region->type != memory::kImage || region->allocationBase != module->Base) return nullptr;
    const ModuleCode* code = CodeOf(*module);
    if (code == nullptr || address - module->Base >= code->headers->SizeOfImage()) return nullptr;
    return module;
}

const CleanCode* TargetCode::CleanCodeAt(std::uint64_t address) {
    const TModule* module = ImageModuleAt(address);
    return module == nullptr ? nullptr : &CodeOf(*module)->code;
}

ReturnSite TargetCode::Classify(std::uint64_t address) {
    if (const auto known = sites_.find(address); known != sites_.end()) return known->second;
    ReturnSite site = ReturnSite::NotCode;
    const MemoryRegion* region = RegionAt(address);
    if (region != nullptr && IsExecutable(*region)) {
        site = ReturnSite::CodeWithoutCall;
        std::array<std::uint8_t, kCallWindow> before{};
        std::span<const std::uint8_t> window;
        if (const CleanCode* clean = CleanCodeAt(address)) {
            // The clean file says what code stands before it.
            const std::uint64_t rva = address - clean->base;
            const std::uint64_t length = std::min(rva, kCallWindow);
            if (const auto bytes = clean->image->Bytes().Sub(rva - length, length)) window = bytes->span();
        } else if (IsReadable(*region)) {
            // Only bytes of the same region are read: the one before may be guarded.
            const std::uint64_t length = std::min(address - region->base, kCallWindow);
            const std::span<std::uint8_t> into = std::span(before).last(static_cast<std::size_t>(length));
            if (length != 0 && ReadLive(address - length, into)) window = into;
        }
        if (disasm::EndsWithCall(window, mode_)) site = ReturnSite::AfterCall;
    }
    sites_.emplace(address, site);
    return site;
}

// The cached answer may be many captures old, and the target runs between
// them: a guard it set since would be spent by the read.
bool TargetCode::ReadLive(std::uint64_t address, std::span<std::uint8_t> into) {
    const auto region = handle_.Query(address);
    if (!region || !IsReadable(*region) || address - region->base >= region->size ||
        into.size() > region->base + region->size - address)
        return false;
    return handle_.Read(address, into);
}

std::optional<bool> TargetCode::DiffersFromFile(std::uint64_t address, std::uint32_t length) {
    const CleanCode* clean = CleanCodeAt(address);
    const MemoryRegion* region = RegionAt(address);
    if (clean == nullptr || region == nullptr || !IsReadable(*region)) return std::nullopt;
    const std::uint64_t rva = address - clean->base;
    const std::uint64_t inRegion = region->base + region->size - address;
    const std::uint64_t count = std::min<std::uint64_t>({length, inRegion, clean->image->SizeOfImage() - rva});
    const auto expected = clean->image->Bytes().Sub(rva, count);
    std::vector<std::uint8_t> actual(static_cast<std::size_t>(count));
    if (!expected || count == 0 || !ReadLive(address, actual)) return std::nullopt;
    return !std::equal(actual.begin(), actual.end(), expected->span().begin());
}

}  // namespace corvalent
