// Import descriptors, their lookup tables and hint/name records, and the
// bound import directory, from untrusted bytes in both layouts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pe/image_layout.h"
#include "pe/import_table.h"
#include "pe/pe_image.h"

namespace corvalent::fuzzing {
namespace {

void ExerciseImports(const pe::PeImage& image) {
    for (const pe::ImportedModule& module : pe::ReadImports(image)) {
        Touch(module.library);
        for (const pe::ImportedFunction& function : module.functions) {
            Touch(function.name);
            if (function.thunk.byOrdinal && !function.name.empty())
                Finding("import by ordinal %d of %s carries the name \"%s\"", function.thunk.ordinal,
                        std::string(module.library), std::string(function.name));
            // The slot the loader writes: where the import scan reads the bound address.
            Touch(image.ReadRva<std::uint64_t>(function.addressSlotRva));
        }
    }
    for (const pe::BoundImport& bound : pe::ReadBoundImports(image)) Touch(bound.library);
}

}  // namespace
}  // namespace corvalent::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalent;
    const pe::ByteView bytes({data, size});
    const auto file = pe::PeImage::Parse(bytes, pe::Layout::File);
    if (!file) return 0;
    fuzzing::ExerciseImports(*file);
    // The import scan reads the clean image, laid out as the loader maps it.
    if (file->SizeOfImage() > fuzzing::kMaxLaidOutImage) return 0;
    const auto laidOut = pe::LayOutAsImage(bytes);
    if (!laidOut) return 0;
    const auto image = pe::PeImage::Parse(pe::ByteView(*laidOut), pe::Layout::Image);
    if (image) fuzzing::ExerciseImports(*image);
    return 0;
}
