#include "engine/thread_code.h"

#include <algorithm>
#include <array>
#include <vector>

#include "disasm/call_sites.h"
#include "target/path_normalization.h"

namespace corvalent {
namespace {

constexpr std::uint64_t kCallWindow = 15;  // the longest instruction

}  // namespace

struct TargetCode::ModuleCode {
    std::shared_ptr<const TCleanImage> image;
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

TargetCode::TargetCode(const TProcess& process, const Environment& environment, ProcessHandle& handle,
                       disasm::CodeMode mode)
    : process_(process), system_(environment.system), directories_(environment.directories),
      sharedImages_(environment.cleanImages), handle_(handle), mode_(mode) {}

TargetCode::~TargetCode() = default;

// Relocated to the target's base, the clean image's bytes compare with the
// target's as they are. A relocated image never changes again, so the one the
// module's scan compared with, or one the run keeps for that file at that
// base, serves as it is; only a module without one has its file mapped here.
std::shared_ptr<const TCleanImage> TargetCode::RelocatedImageOf(const TModule& module) {
    if (module.CleanImage && module.CleanImage->Relocated() && module.CleanImage->Base() == module.Base)
        return module.CleanImage;
    if (sharedImages_ != nullptr)
        if (auto kept = sharedImages_->Peek(module, system_)) return kept;
    MapFailure failure;
    auto view = system_.MapCleanImage(module.Path, failure);
    if (!view) return nullptr;
    auto image = std::make_shared<TCleanImage>(std::move(view));
    const auto headers = pe::PeImage::Parse(pe::ByteView(image->Bytes()), pe::Layout::Image);
    if (!headers) return nullptr;
    image->Relocate(*headers, module.Base);
    return image;
}

TargetCode::ModuleCode* TargetCode::CodeOf(const TModule& module) {
    auto [entry, inserted] = modules_.try_emplace(&module);
    if (!inserted) return entry->second.get();
    if (module.Kind != mkModule && module.Kind != mkHiddenImage) return nullptr;
    auto code = std::make_unique<ModuleCode>();
    code->image = RelocatedImageOf(module);
    if (!code->image) return nullptr;
    code->headers = pe::PeImage::Parse(pe::ByteView(code->image->Bytes()), pe::Layout::Image);
    if (!code->headers) return nullptr;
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

bool TargetCode::InSystemModule(std::uint64_t address) {
    const TModule* module = ImageModuleAt(address);
    return module != nullptr && IsInSystemDirectory(module->Path, directories_);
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
