#pragma once
// How both front ends name what a finding concerns: the hooked function,
// where it leads, and the technique it is known as; and the tag lines a dump
// writes beside an entry. Pure functions of the engine's records.

#include <cstdint>
#include <string>
#include <vector>

#include "core/hook.h"
#include "discovery/process.h"
#include "engine/entry_dump.h"

namespace corvalent::views {

enum class Naming {
    NearestExport,  // "module->Export+0x1F" after the export at or nearest below, as debuggers name code
    ExactExport,    // "module->Export" only where an export starts, else "module+0x1F"
    Bracket,        // "module->Export" where an export starts, else "module [0x00401F00]"
};

// An address in the process by the entry holding it. A change of `size`
// bytes that covers an export's entry past its first byte is named after
// that export with a negative offset ("USER32.dll->CharNextExW-5" for a hot
// patch that starts in the padding above it), whatever the form. "0x" and
// the address outside every entry.
std::string AddressName(const TProcess& process, std::uint64_t address, Naming naming, std::uint64_t size = 1);
// The export part of the name an address in the entry gets: "CharNextExW",
// "CharNextExW-5", "CharNextExW+0x10" (nearest form only); empty without one.
std::string ExportPart(const TModule& entry, std::uint64_t address, Naming naming, std::uint64_t size = 1);

// Code is named after the export it follows; a slot or an object in data
// only after an export at its own address (the nearest export before a data
// slot tells nothing about it).
Naming NamingOf(const THook& hook);

// The function a finding concerns (the code patched, or the function an
// import, export or data slot should lead to, or a breakpoint's address).
std::string FunctionName(const TProcess& process, const THook& hook, Naming naming);
std::string FunctionName(const TProcess& process, const THook& hook);  // by NamingOf

// Where a finding leads: an inline jump's target, a slot's value, a changed
// relocation's new value; 0 when nowhere is known (breakpoints and guards sit
// where they are).
std::uint64_t DestinationOf(const THook& hook);

// "AMSI bypass (T1562.001)", "exception-handler hook"; empty without a label.
std::string TechniqueText(const TTechnique& technique);
std::string TechniqueText(const THook& hook);

// The log's line for a labelled finding: "AMSI bypass (T1562.001) at
// amsi.dll->AmsiScanBuffer: AmsiScanBuffer returns at once: ...".
std::string TechniqueLine(const TProcess& process, const THook& hook);

// The log's line for a listed entry that is a finding of its own (injected
// code, an image without a loader entry); empty for every other entry.
std::string EntryTechniqueLine(const TModule& entry, bool is64Process);

// The tag lines of the findings of the process's last scan whose site lies
// in the entry ("function->destination" and the finding's size), in list
// order; patches of a module marked for a huge patch are left out.
std::vector<TagLine> TagsOf(const TProcess& process, const TModule& entry);

}  // namespace corvalent::views
