#include "engine/vtable_trace.h"

#include <algorithm>

#include "core/activity.h"
#include "core/format.h"
#include "core/log.h"
#include "discovery/vtables.h"
#include "disasm/length_decoder.h"
#include "engine/global_loads.h"

namespace corvalent {
namespace {

using disasm::DecodedInstruction;

constexpr std::uint32_t kDecodeMargin = 15;
constexpr std::uint32_t kWindow = 60;
// A vtable runs over consecutive relocated slots. Crafted images can give
// millions of objects whose tables overlap one long run of slots; the walk
// of one table, and of all tables of one module, stops at these counts.
constexpr std::size_t kMaxSlotsPerVTable = 0x1000;
constexpr std::size_t kMaxSlotsPerModule = 0x100000;

std::span<const std::uint8_t> CodeAt(const ModuleScan& scan, std::uint64_t rva) {
    if (rva >= scan.copy.size()) return {};
    return scan.copy.subspan(static_cast<std::size_t>(rva),
                             std::min<std::size_t>(kDecodeMargin, scan.copy.size() - static_cast<std::size_t>(rva)));
}

std::uint32_t DecodeAt(const ModuleScan& scan, std::uint64_t rva, DecodedInstruction& instruction) {
    const std::uint32_t length = disasm::Decode(CodeAt(scan, rva), scan.Mode(), instruction);
    return length == 0 ? 1 : length;
}

// One decoded instruction with what the tracing rules ask of it. In 64-bit
// code registers carry their REX extension and globals are RIP-relative.
struct Traced {
    DecodedInstruction d;
    bool is64 = false;
    std::uint64_t next = 0;  // address of the following instruction

    std::uint8_t Reg() const { return static_cast<std::uint8_t>(d.modrm_reg | (is64 && d.rex_r ? 8 : 0)); }
    std::uint8_t Rm() const { return static_cast<std::uint8_t>(d.modrm_rm | (is64 && d.rex_b ? 8 : 0)); }
    bool RipRelative() const { return (d.flags & disasm::F_RIP_RELATIVE) != 0; }
    bool PlainRegisterOperand() const { return (d.flags & disasm::F_SIB) == 0 && !RipRelative(); }

    // mov reg, [global]: the global's address, or nothing.
    std::optional<std::uint64_t> GlobalLoad() const { return GlobalLoadOf(d, is64, next); }
    // lea reg, [global]: the global object's address, or nothing.
    std::optional<std::uint64_t> GlobalAddress() const { return GlobalAddressOf(d, is64, next); }
    std::uint8_t LoadedRegister() const { return d.opcode == 0xA1 ? 0 : Reg(); }

    // The register is loaded anew from a global or an immediate: what was traced in it is gone.
    bool Reloads(std::uint8_t reg) const {
        if (is64) {
            const bool fromGlobal = (GlobalLoad() || GlobalAddress()) && LoadedRegister() == reg;
            const bool fromImmediate = d.opcode >= 0xB8 && d.opcode <= 0xBF &&
                                       static_cast<std::uint8_t>((d.opcode - 0xB8) | (d.rex_b ? 8 : 0)) == reg;
            return fromGlobal || fromImmediate;
        }
        return ((d.opcode == 0x8B && d.disp > kGlobalFloor && d.imm == 0) || (d.disp == 0 && d.imm > kGlobalFloor)) &&
               d.sib_base == 0 && d.modrm_mod == 0 && d.modrm_reg == reg;
    }

    // mov reg2, [reg]: the vtable load from the object register.
    bool LoadsThrough(std::uint8_t reg) const {
        if (is64) return d.opcode == 0x8B && d.modrm_mod == 0 && PlainRegisterOperand() && Rm() == reg;
        return d.opcode == 0x8B && d.modrm_mod == 0 && d.modrm_rm == reg && d.sib == 0;
    }

    // mov reg, [...] overwrites the vtable register.
    bool Overwrites(std::uint8_t reg) const {
        if (is64) return d.opcode == 0x8B && Reg() == reg && (d.flags & disasm::F_SIB) == 0;
        return d.opcode == 0x8B && d.modrm_reg == reg && d.sib == 0;
    }

    // call/jmp [reg + disp] or mov x, [reg + disp]: a method taken from the vtable.
    bool UsesMethodOf(std::uint8_t reg) const {
        const bool throughTable = d.opcode == 0xFF && d.disp < kGlobalFloor && d.modrm != 0 && d.sib_base == 0 &&
                                  d.modrm_mod <= 2 && (d.modrm_reg == 2 || d.modrm_reg == 4 || d.modrm_reg == 5) &&
                                  (is64 ? Rm() == reg && PlainRegisterOperand() : d.modrm_rm == reg);
        const bool methodLoad = d.opcode == 0x8B && (d.modrm_mod == 1 || d.modrm_mod == 2) &&
                                (is64 ? Rm() == reg && PlainRegisterOperand() : d.modrm_rm == reg && d.sib == 0);
        return throughTable || methodLoad;
    }
};

Traced DecodeTraced(const ModuleScan& scan, std::uint64_t rva, std::uint32_t& length) {
    Traced traced;
    traced.is64 = scan.Is64();
    length = DecodeAt(scan, rva, traced.d);
    traced.next = scan.module.Base + rva + length;
    return traced;
}

// Windows of at most 60 bytes that keep the decoder's margin to their end.
std::uint32_t WindowAfter(std::uint64_t available, std::uint64_t position) {
    if (available <= position + kDecodeMargin) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(kWindow, available - (position + kDecodeMargin)));
}

// The vtable register: the first call or method load through it records the vtable.
void TraceVTableRegister(const ModuleScan& scan, std::uint8_t reg, std::uint64_t start,
                         std::uint32_t window, std::uint64_t object, std::uint64_t vtable) {
    for (std::uint32_t position = 0; position + kDecodeMargin < window;) {
        std::uint32_t length = 0;
        const Traced instruction = DecodeTraced(scan, start + position, length);
        position += length;
        if (instruction.Reloads(reg) || instruction.Overwrites(reg)) return;
        if (instruction.UsesMethodOf(reg)) {
            if (scan.ReadCell(vtable + instruction.d.disp, scan.PointerSize()).value_or(0) != 0)
                RecordVTable(scan, object, vtable);
            return;
        }
    }
}

// The object register: the first load of its vtable is followed.
void TraceObjectRegister(const ModuleScan& scan, std::uint8_t reg, std::uint64_t start,
                         std::uint32_t window, std::uint64_t object) {
    for (std::uint32_t position = 0; position + kDecodeMargin < window;) {
        std::uint32_t length = 0;
        const Traced instruction = DecodeTraced(scan, start + position, length);
        position += length;
        if (instruction.Reloads(reg)) return;
        if (instruction.LoadsThrough(reg)) {
            const std::uint64_t vtable = scan.ReadCell(object, scan.PointerSize()).value_or(0);
            if (vtable == 0) return;
            const std::uint32_t next = WindowAfter(window, position);
            if (next >= 1) TraceVTableRegister(scan, instruction.Reg(), start + position, next, object, vtable);
            return;
        }
    }
}

// A vtable finding for the object's vtable pointer, without its texts of kind.
std::unique_ptr<THook> NewVTableHook(const ModuleScan& scan, const TModule& objectModule, std::uint64_t object,
                                     std::uint64_t vtable) {
    auto hook = scan.NewHook(hkVTable);
    hook->Size = scan.PointerSize();
    hook->Rva = object - objectModule.Base;
    hook->Address = object;
    hook->Destination = vtable;
    hook->ObjectText = Format("[%d] %s!", scan.process.Pid, scan.process.Name) + objectModule.Name + "+" + Format("0x%x", hook->Rva);
    return hook;
}

void ReportIntermodularVTable(const ModuleScan& scan, const TModule& objectModule,
                              const TModule& vtableModule, std::uint64_t object, std::uint64_t vtable) {
    if (scan.process.Modules.FindByAddress(scan.ReadCell(vtable, scan.PointerSize()).value_or(0)) == nullptr) return;
    auto hook = NewVTableHook(scan, objectModule, object, vtable);
    hook->InfoText = Format(AddressFormat("Class(0x%.8x).VTABLE ==> 0x%.8x [%s]", scan.Is64()), object, vtable, vtableModule.Name);
    hook->TypeText = "Intermodular VTable";
    scan.Report(std::move(hook));
}

// A global object whose vtable pointer leads into memory no listed entry
// holds: its table was copied to the heap or a private allocation and the
// copy's methods replaced, the usual way of hooking one object's methods.
void ReportMovedVTable(const ModuleScan& scan, const TModule& objectModule, std::uint64_t object, std::uint64_t vtable) {
    auto hook = NewVTableHook(scan, objectModule, object, vtable);
    hook->InfoText = Format(AddressFormat("Class(0x%.8x).VTABLE ==> 0x%.8x (unknown region)", scan.Is64()), object, vtable);
    hook->TypeText = "VTable - Unknown Region";
    scan.Report(std::move(hook));
}

// Whether the object is one of the scanned module's globals whose file
// gives it a vtable in a listed image and which now holds another one. A
// pointer the program sets at run time (zero in the file) or one the file
// itself gives (a pointer to shared data) is no moved table.
bool VTableMovedFromTheFile(const ModuleScan& scan, std::uint64_t object, std::uint64_t vtable) {
    if (!scan.module.Contains(object)) return false;
    const auto clean = ReadPointer(scan.clean, object - scan.module.Base, scan.PointerSize());
    return clean && *clean != 0 && *clean != vtable && scan.process.Modules.FindByAddress(*clean) != nullptr;
}

// The object a traced instruction starts from: the one a global of a listed
// entry points to, or a global object of one whose address it takes; 0 for
// none. Code takes the address of every kind of global, so a global is taken
// for an object only when its first cell leads into a listed entry, as a
// vtable pointer does (one the file points elsewhere is judged as a data
// pointer).
std::uint64_t ObjectOf(const ModuleScan& scan, const Traced& instruction) {
    const TModList& modules = scan.process.Modules;
    if (const auto global = instruction.GlobalLoad())
        return modules.FindByAddress(*global) != nullptr ? scan.ReadCell(*global, scan.PointerSize()).value_or(0) : 0;
    const auto object = instruction.GlobalAddress();
    if (!object || modules.FindByAddress(*object) == nullptr) return 0;
    const auto first = scan.ReadCell(*object, scan.PointerSize());
    return first && modules.FindByAddress(*first) != nullptr ? *object : 0;
}

}  // namespace

void TraceVTableCalls(const ModuleScan& scan, std::uint32_t rangeRva, std::uint32_t length) {
    if (rangeRva >= scan.copy.size() || length <= kDecodeMargin) return;
    const auto code = scan.copy.subspan(rangeRva, std::min<std::size_t>(length, scan.copy.size() - rangeRva));
    // Only a load of a global in a listed entry starts a trace: decoding just
    // where the bytes can encode one spares decoding every instruction of the range.
    const TModList& modules = scan.process.Modules;
    const TModule& module = scan.module;
    const std::vector<std::uint32_t> starts = GlobalLoadCandidates(
        code, scan.Is64(), [&modules](std::uint32_t address) { return modules.FindByAddress(address) != nullptr; },
        [&module](std::uint32_t address) { return module.Contains(address); });
    Progress().SetRange(length, ProgressColor::Lime);
    std::size_t traced = 0;
    for (const std::uint32_t offset : starts) {
        if (offset + kDecodeMargin >= length) break;
        if (traced++ % 256 == 0) Progress().SetPosition(offset);
        std::uint32_t decodedLength = 0;
        const Traced instruction = DecodeTraced(scan, std::uint64_t{rangeRva} + offset, decodedLength);
        const std::uint32_t next = offset + decodedLength;
        const std::uint64_t object = ObjectOf(scan, instruction);
        if (object == 0) continue;
        const std::uint32_t window = WindowAfter(length, next);
        if (window >= 1) TraceObjectRegister(scan, instruction.LoadedRegister(), std::uint64_t{rangeRva} + next, window, object);
    }
    Progress().SetPosition(0);
}

void RecordVTable(const ModuleScan& scan, std::uint64_t object, std::uint64_t vtable) {
    const TModList& modules = scan.process.Modules;
    TModule* objectModule = modules.FindByAddress(object);
    TModule* vtableModule = modules.FindByAddress(vtable);
    if (objectModule == nullptr) return;
    if (vtableModule == nullptr) {
        if (VTableMovedFromTheFile(scan, object, vtable)) ReportMovedVTable(scan, *objectModule, object, vtable);
        return;
    }
    if (objectModule->Base != vtableModule->Base)
        ReportIntermodularVTable(scan, *objectModule, *vtableModule, object, vtable);

    if (!vtableModule->Relocations || !vtableModule->CleanImage || !vtableModule->MemCopy) return;
    if (!vtableModule->VTables) vtableModule->VTables = std::make_unique<TVTableList>();
    TVTableList& tables = *vtableModule->VTables;
    if (tables.FindByInstance(object) != nullptr || tables.WalkedSlots() >= kMaxSlotsPerModule) return;
    const std::size_t slotLimit = std::min(kMaxSlotsPerVTable, kMaxSlotsPerModule - tables.WalkedSlots());
    const pe::TRelocList& relocations = *vtableModule->Relocations;
    const pe::TReloc* reloc = relocations.Find(vtable);
    if (reloc == nullptr) return;
    auto table = std::make_unique<TVtable>();
    table->OwnerModule = vtableModule;
    table->Process = &scan.process;
    table->ClassInstance = object;
    table->BaseAddress = vtable;
    table->Rva = vtable - vtableModule->Base;

    const std::span<const std::uint8_t> clean = vtableModule->CleanImage->Bytes();
    const std::span<const std::uint8_t> copy = vtableModule->MemCopy->Bytes();
    const std::uint32_t slot = scan.PointerSize();
    std::uint64_t i = 0;
    for (; reloc != nullptr && i < slotLimit; ++i) {
        const auto original = ReadPointer(clean, reloc->Rva, slot);
        const auto current = ReadPointer(copy, reloc->Rva, slot);
        if (original && current) {
            table->Methods.push_back({*original, *current, *original != *current});
            const TModule* currentModule = modules.FindByAddress(*current);
            const TModule* originalModule = modules.FindByAddress(*original);
            if (*original != *current && currentModule != nullptr && originalModule != nullptr) {
                auto hook = scan.NewHook(hkPointer);
                hook->Module = vtableModule;
                hook->Address = vtable + slot * i;
                hook->Destination = *current;
                const bool local = originalModule->Base == currentModule->Base;
                hook->Level = local ? 1 : 0;
                hook->TypeText = local ? "VirtualMethod - Local" : "VirtualMethod - Intermodular";
                hook->ObjectText = Format("[%d] %s!", scan.process.Pid, scan.process.Name) + vtableModule->Name +
                                   "->VTABLE(" + Format("0x%x)::[%d]", vtable, i);
                hook->InfoText = Format(AddressFormat("VMethod[0x%.8x] ==> VMethod[0x%.8x] [%s]", scan.Is64()), *original,
                                        *current, currentModule->Name);
                scan.Report(std::move(hook));
            }
        }
        // The table runs on over consecutive relocated slots.
        const std::uint64_t nextAddress = vtable + slot * (i + 1);
        const std::size_t index = static_cast<std::size_t>(reloc - relocations.All().data());
        if (index + 1 < relocations.Count() && relocations.Items(index + 1).Address == nextAddress) {
            reloc = &relocations.Items(index + 1);
        } else {
            reloc = relocations.Find(nextAddress);
        }
    }
    if (reloc != nullptr)
        LogErrorFmt(AddressFormat("VTable 0x%.8x of %s cut at %d slots", scan.Is64()), vtable, vtableModule->Name, i);
    tables.CountWalkedSlots(i);
    if (tables.WalkedSlots() >= kMaxSlotsPerModule)
        LogErrorFmt("VTable tracing of %s stopped after %d slots: later objects' tables are not traced",
                    vtableModule->Name, tables.WalkedSlots());
    table->Size = slot * table->Methods.size();
    tables.Add(std::move(table));
}

}  // namespace corvalent
