#pragma once
// Indirect calls and jumps through pointers found in a module's or region's code.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalent {

class TModule;

struct TReference {
    TModule* Module = nullptr;        // the entry whose code holds the instruction
    TModule* TargetModule = nullptr;  // the entry the pointer leads into
    std::uint64_t Origin = 0;         // address of the instruction in the target
    std::uint64_t Target = 0;         // the pointer's value in the target
    std::string InstructionType;
    bool IsSelf = false;  // the pointer leads into the entry itself
};

class TRefList {
public:
    void Add(const TReference& reference) {
        if (!reference.IsSelf) HasIntermodular = true;
        references_.push_back(reference);
    }
    std::size_t Count() const { return references_.size(); }
    const TReference& Items(std::size_t index) const { return references_.at(index); }
    auto begin() const { return references_.begin(); }
    auto end() const { return references_.end(); }

    bool HasIntermodular = false;

private:
    std::vector<TReference> references_;
};

}  // namespace corvalent
