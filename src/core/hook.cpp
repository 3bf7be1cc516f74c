#include "core/hook.h"

namespace corvalent {

THookList::THookList(HugePatchTest isHugePatch) : isHugePatch_(std::move(isHugePatch)) {}

namespace {

// Records that describe the same change from two sides: one hook of a group
// at an address is enough, while a hook of another group there (an inline
// patch of a function whose import is redirected too) is a hook of its own.
enum class DuplicateGroup { None, Code, Object };

DuplicateGroup GroupOf(const THook& hook) {
    switch (hook.Kind) {
    case hkPatch:
    case hkRelocation: return DuplicateGroup::Code;
    case hkVTable: return DuplicateGroup::Object;
    case hkPointer: return hook.Level < 2 ? DuplicateGroup::Object : DuplicateGroup::None;
    default: return DuplicateGroup::None;
    }
}

}  // namespace

bool THookList::Add(std::unique_ptr<THook> hook) {
    if (!hook) return false;
    const THookKind kind = hook->Kind;
    const bool codeOrRelocation = kind == hkPatch || kind == hkRelocation;
    if (codeOrRelocation && isHugePatch_ && isHugePatch_(hook->Module)) return false;

    // Within a group the first record at an address wins.
    const DuplicateGroup group = GroupOf(*hook);
    if (group != DuplicateGroup::None) {
        auto& firstInGroup = group == DuplicateGroup::Code ? firstCodeAt_ : firstObjectAt_;
        if (!firstInGroup.try_emplace(hook->Address, hooks_.size()).second) return false;
    } else if (kind == hkPointer) {
        firstObjectAt_.try_emplace(hook->Address, hooks_.size());  // a later method-level view of its slot yields
    }
    firstAtAddress_.try_emplace(hook->Address, hooks_.size());
    hooks_.push_back(std::move(hook));
    return true;
}

const THook* THookList::FindByAddress(std::uint64_t address) const {
    const auto found = firstAtAddress_.find(address);
    return found == firstAtAddress_.end() ? nullptr : hooks_[found->second].get();
}

THook* THookList::FindCodeAt(std::uint64_t address) {
    const auto found = firstCodeAt_.find(address);
    return found == firstCodeAt_.end() ? nullptr : hooks_[found->second].get();
}

void THookList::Clear() {
    hooks_.clear();
    firstAtAddress_.clear();
    firstCodeAt_.clear();
    firstObjectAt_.clear();
}

}  // namespace corvalent
