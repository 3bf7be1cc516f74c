#pragma once
// An image as it lies in memory turned into a file that disassemblers and PE
// tools load as it is: each section's raw data at its virtual address (raw
// offsets equal RVAs), the image base the address it lies at, and neither a
// certificate table, a symbol table nor a checksum that no longer apply
// (section names kept in the symbol table's strings are written into the
// section table, cut to its eight characters).

#include <cstdint>
#include <optional>
#include <vector>

#include "pe/byte_view.h"

namespace corvalent::pe {

// Where the headers of the file came from.
enum class HeaderSource {
    Memory,    // the image's own headers in memory
    Repaired,  // the image's own headers, with the signatures the target erased written back
    File,      // the clean file's: those in memory were erased or changed
};

struct DiskImage {
    std::vector<std::uint8_t> bytes;
    HeaderSource headers = HeaderSource::Memory;
    bool is64 = false;
    bool isDll = false;
};

// `memory` holds the image's bytes from its base on (bytes that could not be
// read are zero); `base` is where it lies in the target. `file` is the
// image's file, or empty when there is none to take headers and section
// names from. Nothing when neither the headers in memory (repaired where
// only their signatures were erased) nor the file's describe an image.
std::optional<DiskImage> MakeDiskImage(ByteView memory, std::uint64_t base, ByteView file);

}  // namespace corvalent::pe
