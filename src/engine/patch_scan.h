#pragma once
// Byte comparison of a code range between the target's copy and the
// relocated clean image: every run of differing bytes becomes a finding,
// classified as a relocation difference or by the instructions around it.

#include <cstdint>

#include "engine/module_scan.h"

namespace corvalent {

// Compares [rangeRva, rangeRva + length) of the module and reports each run.
void PatchScan(const ModuleScan& scan, std::uint32_t rangeRva, std::uint32_t length);

// Reports a module marked for a huge patch as one finding, with the runs and
// bytes that differed, and its patch comparison as a gap of the scan.
void ReportHugePatch(const ModuleScan& scan);

// Fills Rva, Size, Destination, TypeText, OrigText and NewText of a patch
// finding whose run starts `back` bytes after `contextRva`.
void ClassifyPatch(THook& hook, const ModuleScan& scan, std::uint64_t contextRva, std::uint32_t back);

// OrigText and NewText: the instruction at `rva` in the clean image and in the copy.
void DisassembleBoth(THook& hook, const ModuleScan& scan, std::uint64_t rva);

}  // namespace corvalent
