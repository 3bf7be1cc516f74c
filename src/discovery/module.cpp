#include "discovery/module.h"

#include <algorithm>

#include "discovery/references.h"
#include "discovery/vtables.h"

namespace corvalent {

TModule::TModule() = default;
TModule::~TModule() = default;

std::string_view TModule::FileName() const {
    std::string_view path(Path);
    path = path.substr(0, path.find('\0'));
    const auto separator = path.find_last_of("\\:");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

void TModule::ReleaseScanData() {
    References.reset();
    Relocations.reset();
    VTables.reset();
    MemCopy.reset();
    Unread.clear();
    CleanImage.reset();
}

TModule& TModList::Add(std::unique_ptr<TModule> module) {
    modules_.push_back(std::move(module));
    indexed_ = false;
    return *modules_.back();
}

void TModList::Clear() {
    modules_.clear();
    indexed_ = false;
}

void TModList::Grow(TModule& module, std::uint64_t bytes) {
    module.Size += bytes;
    indexed_ = false;
}

void TModList::BuildIndex() const {
    byBase_.clear();
    widest_ = 0;
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        const TModule& module = *modules_[i];
        byBase_.push_back({module.Base, module.Base + module.Size, i});
        widest_ = std::max(widest_, module.Size);
    }
    std::sort(byBase_.begin(), byBase_.end(), [](const Span& a, const Span& b) { return a.base < b.base; });
    indexed_ = true;
}

TModule* TModList::FindByBase(std::uint64_t base) const {
    for (const auto& module : modules_)
        if (module->Base == base) return module.get();
    return nullptr;
}

TModule* TModList::FindByAddress(std::uint64_t address) const {
    if (!indexed_) BuildIndex();
    // Entries that start at or below the address, back to the widest entry's reach.
    auto it = std::upper_bound(byBase_.begin(), byBase_.end(), address,
                               [](std::uint64_t value, const Span& span) { return value < span.base; });
    std::size_t first = modules_.size();
    while (it != byBase_.begin()) {
        --it;
        if (address - it->base > widest_) break;
        if (address <= it->end) first = std::min(first, it->position);
    }
    return first < modules_.size() ? modules_[first].get() : nullptr;
}

TModule* TModList::FindByFileName(std::string_view text) const {
    const std::string wanted = UpperAscii(text);
    for (const auto& module : modules_)
        if (UpperAscii(module->FileName()).find(wanted) != std::string::npos) return module.get();
    return nullptr;
}

TModule* TModList::FindByCrc(std::uint32_t crc) const {
    for (const auto& module : modules_)
        if (module->Crc == crc) return module.get();
    return nullptr;
}

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

}  // namespace corvalent
