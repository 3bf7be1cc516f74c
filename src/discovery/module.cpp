#include "discovery/module.h"

#include <algorithm>
#include <set>

#include "discovery/references.h"
#include "discovery/vtables.h"

namespace corvalent {
namespace {

char UpperAsciiLetter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view part) {
    const auto same = [](char a, char b) { return UpperAsciiLetter(a) == UpperAsciiLetter(b); };
    return part.empty() || std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

}  // namespace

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
    Relocations = nullptr;
    VTables.reset();
    MemCopy.reset();
    Unread.clear();
    SharedWithFile.clear();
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
    struct Bound {
        std::uint64_t at;
        bool opens;
        std::size_t position;
    };
    std::vector<Bound> bounds;
    bounds.reserve(2 * modules_.size());
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        const TModule& module = *modules_[i];
        // The end is included; an entry that would pass the top of the space stops there.
        const std::uint64_t last = module.Size > UINT64_MAX - module.Base ? UINT64_MAX : module.Base + module.Size;
        bounds.push_back({module.Base, true, i});
        if (last != UINT64_MAX) bounds.push_back({last + 1, false, i});
    }
    std::sort(bounds.begin(), bounds.end(), [](const Bound& a, const Bound& b) { return a.at < b.at; });
    pieces_.clear();
    std::set<std::size_t> covering;
    for (std::size_t k = 0; k < bounds.size();) {
        const std::uint64_t at = bounds[k].at;
        for (; k < bounds.size() && bounds[k].at == at; ++k) {
            if (bounds[k].opens) {
                covering.insert(bounds[k].position);
            } else {
                covering.erase(bounds[k].position);
            }
        }
        const std::size_t first = covering.empty() ? kNoEntry : *covering.begin();
        if (pieces_.empty() || pieces_.back().position != first) pieces_.push_back({at, first});
    }
    indexed_ = true;
}

TModule* TModList::FindByBase(std::uint64_t base) const {
    for (const auto& module : modules_)
        if (module->Base == base) return module.get();
    return nullptr;
}

TModule* TModList::FindByAddress(std::uint64_t address) const {
    if (!indexed_) BuildIndex();
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), address,
                               [](std::uint64_t value, const Piece& piece) { return value < piece.start; });
    if (it == pieces_.begin()) return nullptr;
    --it;
    return it->position == kNoEntry ? nullptr : modules_[it->position].get();
}

TModule* TModList::FindByFileName(std::string_view text) const {
    for (const auto& module : modules_)
        if (ContainsIgnoringAsciiCase(module->FileName(), text)) return module.get();
    return nullptr;
}

TModule* TModList::FindByFileName(std::string_view text, bool is64) const {
    for (const auto& module : modules_)
        if (module->Is64Bit == is64 && ContainsIgnoringAsciiCase(module->FileName(), text)) return module.get();
    return nullptr;
}

TModule* TModList::FindByCrc(std::uint32_t crc) const {
    for (const auto& module : modules_)
        if (module->Crc == crc) return module.get();
    return nullptr;
}

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = UpperAsciiLetter(c);
    return upper;
}

}  // namespace corvalent
