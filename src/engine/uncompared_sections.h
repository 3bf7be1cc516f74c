#pragma once
// The parts of a module no scanner compares, which a scan need not copy out
// of the target: resources, debug information, the relocation directory.
// Under Wine every cross-process read is a server round trip, and these
// sections are most of a builtin DLL's bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "pe/byte_view.h"
#include "pe/pe_image.h"
#include "target/region_reader.h"

namespace corvalent {

// Sections of the clean image (laid out as an image) left uncompared, as
// offsets from the image base in ascending order: each is no code, is
// discardable or holds the resource directory, shares no page with another
// section, and holds no relocated slot, no import address table, no export
// table and no directory a scanner reads.
std::vector<OffsetRange> UncomparedSections(const pe::PeImage& headers, pe::ByteView image);

// Whether an image's own headers (the target's, as copied) lead a scanner
// into one of `ranges`: a hook that moved a table there, or forged a
// directory, makes the clean image's choice wrong.
bool LeadsInto(std::span<const OffsetRange> ranges, const pe::PeImage& headers, pe::ByteView image);

}  // namespace corvalent
