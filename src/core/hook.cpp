#include "core/hook.h"

namespace corvalent {

THookList::THookList(HugePatchTest isHugePatch) : isHugePatch_(std::move(isHugePatch)) {}

bool THookList::Add(std::unique_ptr<THook> hook) {
    if (!hook) return false;
    const THookKind kind = hook->Kind;
    const bool codeOrRelocation = kind == hkPatch || kind == hkRelocation;
    if (codeOrRelocation && isHugePatch_ && isHugePatch_(hook->Module)) return false;

    // The first record at an address wins, whatever its kind; only these kinds yield to it.
    const bool yieldsToEarlier = codeOrRelocation || kind == hkVTable || (kind == hkPointer && hook->Level < 2);
    if (yieldsToEarlier && FindByAddress(hook->Address) != nullptr) return false;

    firstAtAddress_.try_emplace(hook->Address, hooks_.size());
    hooks_.push_back(std::move(hook));
    return true;
}

const THook* THookList::FindByAddress(std::uint64_t address) const {
    const auto found = firstAtAddress_.find(address);
    return found == firstAtAddress_.end() ? nullptr : hooks_[found->second].get();
}

void THookList::Clear() {
    hooks_.clear();
    firstAtAddress_.clear();
}

}  // namespace corvalent
