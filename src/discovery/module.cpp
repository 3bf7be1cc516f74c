#include "discovery/module.h"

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
    CleanImage.reset();
}

TModule& TModList::Add(std::unique_ptr<TModule> module) {
    modules_.push_back(std::move(module));
    return *modules_.back();
}

TModule* TModList::FindByBase(std::uint64_t base) const {
    for (const auto& module : modules_)
        if (module->Base == base) return module.get();
    return nullptr;
}

TModule* TModList::FindByAddress(std::uint64_t address) const {
    for (const auto& module : modules_)
        if (module->Contains(address)) return module.get();
    return nullptr;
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
