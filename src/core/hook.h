#pragma once
// One record per finding of any scanner, and the list of one scan's findings.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvalent {

class TProcess;
class TModule;

enum THookKind : std::uint8_t {
    hkPatch = 0,               // code bytes that differ from the clean image
    hkRelocation = 1,          // a relocated slot whose value differs from the relocated clean image
    hkEAT = 2,                 // export address table entry pointing elsewhere than the file says
    hkIAT = 3,                 // import slot pointing elsewhere than the exporting module says
    hkHardwareBreakpoint = 4,  // an active debug-register breakpoint of a thread
    hkPointer = 5,             // a virtual-method slot or data-section function pointer
    hkVTable = 6,              // a class instance whose vtable lies in another module
    hkPageGuard = 7,           // a code or data region carrying PAGE_GUARD
    hkHugePatch = 8,           // a module whose patch findings were discarded as one huge patch
    hkCodeProtection = 9,      // code pages whose protection differs from what their section gives
    hkExportIndex = 10,        // a count, name or name-ordinal entry of the export directory that differs from the file's
    hkImportDescriptor = 11,   // an import descriptor or its library name that differs from the file's
    hkApiSetMap = 12,          // a process's API set map that differs from the system's
    hkThread = 13,             // a thread that started in, or will return into, code no image file backs
};

// What a finding is known as in the field. The engine's technique table
// sets it once a scan is over; it never changes the finding's kind or undo.
struct TTechnique {
    std::string Label;        // "AMSI bypass"
    std::string AttackId;     // the MITRE ATT&CK id, "T1562.001"; empty where ATT&CK names none
    std::string Explanation;  // "AmsiScanBuffer returns at once: ..."
};

struct THook {
    TProcess* Process = nullptr;  // not owned
    TModule* Module = nullptr;    // not owned
    std::uint64_t Rva = 0;
    std::uint64_t Address = 0;  // the key for duplicate detection
    std::uint64_t OldValue = 0;
    std::uint64_t NewValue = 0;
    std::uint64_t Size = 0;  // kinds 4 and 13: the thread id
    std::uint64_t Destination = 0;
    THookKind Kind = hkPatch;
    std::string OrigText;
    std::string NewText;
    std::string InfoText;
    std::string TypeText;
    std::uint64_t RestoreAddress = 0;
    // Kinds 0, 1 and 11: the clean bytes of the differing run, owned by the record.
    std::vector<std::uint8_t> RestoreBytes;
    // Kinds 2, 3, 5 and 10: the slot's value before the hook, to be written back.
    std::uint64_t RestoreData = 0;
    // Kinds 0 and 1: the number of clean bytes; kind 4: what clearing needs.
    std::uint64_t RestoreSize = 0;
    std::string ObjectText;
    // Kind 0: the relay stubs a detour passes through on its way to Destination, in order.
    std::vector<std::uint64_t> Relays;
    // Kind 13: where the thread started, and its call stack (where it stands, then each return address).
    std::uint64_t ThreadStart = 0;
    std::vector<std::uint64_t> Frames;
    std::uint8_t Level = 0;  // verbosity level; only kinds 5 and 13 set one
    std::optional<TTechnique> Technique;
};

// Owns its records in insertion order (the order of the result rows) and
// decides which records are admitted: a patch or relocation at an address
// already holding one of the two is dropped, as is a class vtable or a
// method-level pointer at an address holding a pointer or vtable record.
// Records of other groups never hide each other.
class THookList {
public:
    // Tells whether a module is marked for a huge patch; its later patch and
    // relocation records are then dropped.
    using HugePatchTest = std::function<bool(const TModule*)>;

    explicit THookList(HugePatchTest isHugePatch);

    // Admits the record or drops it; true when it was appended.
    bool Add(std::unique_ptr<THook> hook);

    // The first record, in list order, at this address; of any kind.
    const THook* FindByAddress(std::uint64_t address) const;
    // The patch or relocation record admitted at this address, if any.
    THook* FindCodeAt(std::uint64_t address);

    std::size_t Count() const { return hooks_.size(); }
    const THook& Items(std::size_t index) const { return *hooks_.at(index); }
    THook& Items(std::size_t index) { return *hooks_.at(index); }
    void Clear();

    auto begin() const { return hooks_.begin(); }
    auto end() const { return hooks_.end(); }

private:
    HugePatchTest isHugePatch_;
    std::vector<std::unique_ptr<THook>> hooks_;
    std::unordered_map<std::uint64_t, std::size_t> firstAtAddress_;
    std::unordered_map<std::uint64_t, std::size_t> firstCodeAt_;    // patches and relocations
    std::unordered_map<std::uint64_t, std::size_t> firstObjectAt_;  // pointers and class vtables
};

}  // namespace corvalent
