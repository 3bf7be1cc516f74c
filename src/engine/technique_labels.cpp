#include "engine/technique_labels.h"

#include <algorithm>
#include <array>

#include "core/format.h"
#include "discovery/finding_site.h"
#include "engine/change_shapes.h"
#include "engine/technique_table.h"
#include "target/pointer_reader.h"

namespace corvalent {
namespace {

constexpr std::size_t kCodeWindow = 32;  // enough for a stub, a detour form or a return stub

// What a finding did to which function.
struct Concern {
    const TModule* module = nullptr;  // the entry holding the function; nothing for a region-wide finding
    std::string function;             // its export name; empty when none is known
    bool systemCallStub = false;      // an Nt*/Zw* export whose clean code is a system-call stub
    ChangeShape shape = csPatched;
    std::string shapeText;  // the shape with its details, as the explanation says it
};

disasm::CodeMode ModeOf(const TModule& module) {
    return module.Is64Bit ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32;
}

// Up to kCodeWindow bytes of a buffer from an offset; empty outside it.
std::span<const std::uint8_t> Window(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (offset >= bytes.size()) return {};
    return bytes.subspan(static_cast<std::size_t>(offset),
                         std::min<std::size_t>(kCodeWindow, bytes.size() - static_cast<std::size_t>(offset)));
}
std::span<const std::uint8_t> CleanCode(const TModule& module, std::uint64_t rva) {
    return module.CleanImage ? Window(module.CleanImage->Bytes(), rva) : std::span<const std::uint8_t>{};
}
std::span<const std::uint8_t> CopiedCode(const TModule& module, std::uint64_t rva) {
    return module.MemCopy ? Window(module.MemCopy->Bytes(), rva) : std::span<const std::uint8_t>{};
}

bool SameFileName(const TModule& module, std::string_view name) {
    const std::string_view file = module.FileName().empty() ? std::string_view(module.Name) : module.FileName();
    return UpperAscii(file) == UpperAscii(name);
}

bool IsSystemCallName(std::string_view name) {
    return name.size() > 2 && (name.starts_with("Nt") || name.starts_with("Zw")) && name[2] >= 'A' && name[2] <= 'Z';
}

// Whether the code at `address` in the target is a system-call stub: the
// copy elsewhere that a direct-syscall trampoline jumps to.
bool LeadsToStub(TargetPointerReader& target, std::uint64_t address, disasm::CodeMode mode) {
    if (address == 0) return false;
    std::array<std::uint8_t, kCodeWindow> code{};
    return target.ReadBytes(address, code) && ParseSyscallStub(code, mode).has_value();
}

struct Subject {
    const TModule* module = nullptr;
    std::optional<ExportOffset> exported;
    std::optional<SyscallStub> stub;  // of the exported function, from the clean image
};

Subject SubjectOf(TProcess& process, Environment& environment, ConcernedCode code) {
    Subject subject;
    TModule* module = process.Modules.FindByAddress(code.address);
    if (module == nullptr) return subject;
    environment.database.LoadExports(*module, environment.system);
    subject.module = module;
    subject.exported = ExportOfChange(*module, code.address, code.size);
    if (subject.exported && IsSystemCallName(subject.exported->exported->Name) && SameFileName(*module, "ntdll.dll"))
        subject.stub = ParseSyscallStub(CleanCode(*module, subject.exported->exported->Rva), ModeOf(*module));
    return subject;
}

// The shape of a code change that does not touch a system-call stub.
ChangeShape ShapeOfPatch(const THook& hook, std::span<const std::uint8_t> clean, std::span<const std::uint8_t> copy,
                         bool leadsToStub) {
    if (hook.Kind != hkPatch) return csPatched;  // a changed relocation
    if (leadsToStub) return csStubCopied;
    if (IsEarlyReturn(copy)) return csEarlyReturn;
    if (IsFlippedBranch(clean, copy)) return csFlippedBranch;
    return hook.Destination != 0 ? csDetour : csPatched;
}

// How a code patch changed the function; for a system-call stub, whether it
// still asks for its own service.
void JudgePatch(Concern& concern, const THook& hook, const Subject& subject, TargetPointerReader& target) {
    const TModule& module = *subject.module;
    const std::uint64_t rva = hook.Address - module.Base;
    const disasm::CodeMode mode = ModeOf(module);
    const bool leadsToStub = hook.Kind == hkPatch && LeadsToStub(target, hook.Destination, mode);
    concern.shape = ShapeOfPatch(hook, CleanCode(module, rva), CopiedCode(module, rva), leadsToStub);
    if (!concern.systemCallStub) return;
    const auto stubNow = ParseSyscallStub(CopiedCode(module, subject.exported->exported->Rva), mode);
    if (stubNow && stubNow->numberOffset == subject.stub->numberOffset && stubNow->number != subject.stub->number) {
        concern.shape = csCallNumberChanged;
        concern.shapeText = Format("asks for system call 0x%x instead of 0x%x", stubNow->number, subject.stub->number);
    } else if (concern.shape == csPatched) {
        concern.shape = csStubSequenceChanged;
    }
}

// An execution breakpoint: the R/W field of its register is 00.
bool IsExecutionBreakpoint(const THook& hook) {
    if (hook.RestoreAddress < 1 || hook.RestoreAddress > 7) return false;
    const std::uint64_t index = (hook.RestoreAddress - 1) / 2;
    return ((hook.RestoreSize >> (16 + 4 * index)) & 3) == 0;
}

// Entries that are findings of their own: code written into the process.
std::optional<ChangeShape> EntryShape(const TModule& entry) {
    if (entry.Kind == mkInjectedCode) return csInjectedCode;
    if (entry.Kind == mkHiddenImage) return csHiddenImage;
    return std::nullopt;
}

std::optional<Concern> ConcernOf(const THook& hook, TProcess& process, Environment& environment,
                                 TargetPointerReader& target) {
    Concern concern;
    Subject subject;
    switch (hook.Kind) {
    case hkPatch:
    case hkRelocation:
        if (hook.Module == nullptr) return std::nullopt;
        subject = SubjectOf(process, environment, FindingFunction(hook));
        if (subject.module != hook.Module) return std::nullopt;
        concern.systemCallStub = subject.stub && subject.exported->offset < static_cast<std::int64_t>(kCodeWindow);
        JudgePatch(concern, hook, subject, target);
        break;
    case hkIAT:
    case hkEAT:
        subject = SubjectOf(process, environment, FindingFunction(hook));
        concern.shape = hook.Kind == hkIAT ? csImportRedirected : csExportRedirected;
        if (subject.module != nullptr && LeadsToStub(target, hook.Destination, ModeOf(*subject.module)))
            concern.shape = csStubCopied;
        break;
    case hkHardwareBreakpoint:
        if (IsExecutionBreakpoint(hook)) subject = SubjectOf(process, environment, FindingFunction(hook));
        concern.shape = csBreakpoint;
        break;
    case hkPageGuard: concern.shape = csGuardedPage; break;
    case hkThread: {
        // A thread that started in, or will return into, code written into the process.
        const TModule* entry = process.Modules.FindByAddress(hook.Address);
        const auto shape = entry != nullptr ? EntryShape(*entry) : std::nullopt;
        if (!shape) return std::nullopt;
        concern.shape = *shape;
        break;
    }
    default: return std::nullopt;
    }
    concern.module = subject.module;
    if (hook.Kind != hkPatch && hook.Kind != hkRelocation) concern.systemCallStub = subject.stub.has_value();
    if (subject.exported) concern.function = subject.exported->exported->Name;
    return concern;
}

bool Matches(const TechniqueRule& rule, const Concern& concern) {
    if ((rule.shapes & concern.shape) == 0) return false;
    if (!rule.modules.empty()) {
        if (concern.module == nullptr) return false;
        if (std::none_of(rule.modules.begin(), rule.modules.end(),
                         [&](std::string_view name) { return SameFileName(*concern.module, name); }))
            return false;
    }
    if (!rule.functions.empty() &&
        std::find(rule.functions.begin(), rule.functions.end(), concern.function) == rule.functions.end())
        return false;
    return !rule.systemCallStubs || concern.systemCallStub;
}

std::string Capitalized(std::string_view text) {
    std::string result(text);
    if (!result.empty() && result[0] >= 'a' && result[0] <= 'z') result[0] = static_cast<char>(result[0] - 'a' + 'A');
    return result;
}

std::optional<TTechnique> Label(const Concern& concern) {
    for (const TechniqueRule& rule : TechniqueRules()) {
        if (!Matches(rule, concern)) continue;
        TTechnique technique{std::string(rule.label), std::string(rule.attackId), {}};
        if (concern.function.empty()) {
            technique.Explanation = Capitalized(rule.consequence);
        } else {
            const std::string shape = concern.shapeText.empty() ? std::string(ShapeText(concern.shape)) : concern.shapeText;
            technique.Explanation = Format("%s %s: %s", concern.function, shape, rule.consequence);
        }
        return technique;
    }
    return std::nullopt;
}

}  // namespace

void LabelFindings(TProcess& process, Environment& environment, std::size_t from) {
    if (process.Hooks == nullptr) return;
    TargetPointerReader target(environment.system, process.Ref());
    for (std::size_t index = from; index < process.Hooks->Count(); ++index) {
        THook& hook = process.Hooks->Items(index);
        if (hook.Technique) continue;
        if (const auto concern = ConcernOf(hook, process, environment, target)) hook.Technique = Label(*concern);
    }
}

std::optional<TTechnique> EntryTechnique(const TModule& entry) {
    const auto shape = EntryShape(entry);
    if (!shape) return std::nullopt;
    Concern concern;
    concern.shape = *shape;
    return Label(concern);
}

}  // namespace corvalent
