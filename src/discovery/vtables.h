#pragma once
// Class instances whose vtables a scan traced, slot by slot.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace corvalent {

class TModule;
class TProcess;

struct TVirtualMethod {
    std::uint64_t OriginalAddress = 0;  // slot value in the relocated clean image
    std::uint64_t CurrentAddress = 0;   // slot value in the target
    bool Modified = false;
};

struct TVtable {
    TModule* OwnerModule = nullptr;  // the module holding the vtable
    TProcess* Process = nullptr;
    std::uint64_t ClassInstance = 0;  // the object whose first pointer leads to the vtable
    std::uint64_t Size = 0;           // bytes: slot size times the number of methods
    std::uint64_t BaseAddress = 0;    // address of slot 0
    std::uint64_t Rva = 0;            // BaseAddress - OwnerModule->Base
    std::vector<TVirtualMethod> Methods;
};

class TVTableList {
public:
    // Appends the vtable unless one for the same class instance is listed.
    bool Add(std::unique_ptr<TVtable> vtable) {
        if (!byInstance_.try_emplace(vtable->ClassInstance, vtables_.size()).second) return false;
        vtables_.push_back(std::move(vtable));
        return true;
    }
    const TVtable* FindByInstance(std::uint64_t instance) const {
        const auto found = byInstance_.find(instance);
        return found == byInstance_.end() ? nullptr : vtables_[found->second].get();
    }
    // Slots the tracing walked for this module's tables (it bounds them).
    std::size_t WalkedSlots() const { return walkedSlots_; }
    void CountWalkedSlots(std::size_t count) { walkedSlots_ += count; }
    std::size_t Count() const { return vtables_.size(); }
    const TVtable& Items(std::size_t index) const { return *vtables_.at(index); }
    auto begin() const { return vtables_.begin(); }
    auto end() const { return vtables_.end(); }

private:
    std::vector<std::unique_ptr<TVtable>> vtables_;
    std::unordered_map<std::uint64_t, std::size_t> byInstance_;
    std::size_t walkedSlots_ = 0;
};

}  // namespace corvalent
