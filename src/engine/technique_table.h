#pragma once
// The table of techniques a finding can be known as: which functions of
// which modules, changed in which way, make which technique, with its MITRE
// ATT&CK id. The first rule that matches a finding gives its label.

#include <cstdint>
#include <span>
#include <string_view>

namespace corvalent {

// How a finding changed what it concerns; one bit each, so that a rule can
// take several.
enum ChangeShape : std::uint32_t {
    csEarlyReturn = 1u << 0,         // the code returns at once
    csFlippedBranch = 1u << 1,       // a conditional jump changed its condition
    csDetour = 1u << 2,              // the code leads elsewhere
    csPatched = 1u << 3,             // any other change of code
    csCallNumberChanged = 1u << 4,   // a system-call stub asks for another service
    csStubSequenceChanged = 1u << 5, // a system-call stub enters the kernel differently, or not at all
    csStubCopied = 1u << 6,          // the code leads to a copy of a system-call stub elsewhere
    csImportRedirected = 1u << 7,    // an import slot of the function leads elsewhere
    csExportRedirected = 1u << 8,    // the function's export entry leads elsewhere
    csBreakpoint = 1u << 9,          // a debug register breaks on it
    csGuardedPage = 1u << 10,        // a page carries PAGE_GUARD
    csInjectedCode = 1u << 11,       // an entry of private code with references into modules
    csHiddenImage = 1u << 12,        // an entry of an image without a loader entry
};

inline constexpr std::uint32_t kCodeShapes = csEarlyReturn | csFlippedBranch | csDetour | csPatched |
                                             csCallNumberChanged | csStubSequenceChanged | csStubCopied;
inline constexpr std::uint32_t kSlotShapes = csImportRedirected | csExportRedirected;

struct TechniqueRule {
    std::span<const std::string_view> modules;    // file names, case ignored; empty: any
    std::span<const std::string_view> functions;  // export names; empty: any
    bool systemCallStubs = false;  // only Nt* and Zw* exports whose clean code is a system-call stub
    std::uint32_t shapes = 0;      // ChangeShape bits
    std::string_view label;
    std::string_view attackId;     // empty where ATT&CK names no technique
    std::string_view consequence;  // what the change does, ending the explanation
};

// The rules in the order they are tried.
std::span<const TechniqueRule> TechniqueRules();

// "returns at once", "is detoured", ... as the explanation names the shape.
std::string_view ShapeText(ChangeShape shape);

}  // namespace corvalent
