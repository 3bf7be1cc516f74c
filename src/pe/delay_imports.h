#pragma once
// Checked reading of an image's delay-load descriptors: the libraries a
// program loads on first use, and the address-table slots that lead to each
// imported function once it was used (before that, to a thunk in the image).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pe/import_table.h"
#include "pe/pe_image.h"

namespace corvalent::pe {

struct DelayImportedFunction {
    ImportThunk thunk;
    std::string_view name;  // empty for imports by ordinal
    std::uint64_t slotRva = 0;
};

struct DelayImportedModule {
    std::string_view library;
    std::vector<DelayImportedFunction> functions;
};

// The descriptors up to the first one without a name or address table; a
// descriptor, name or table outside the image ends its walk. Descriptors of
// the old form, which hold virtual addresses, are read against the image's
// preferred base. A spent budget ends the walk too.
std::vector<DelayImportedModule> ReadDelayImports(const PeImage& image, ImportSlotBudget& budget);
std::vector<DelayImportedModule> ReadDelayImports(const PeImage& image);

// One descriptor; nothing when it lies outside or names no library.
std::optional<DelayImportedModule> ReadDelayDescriptor(const PeImage& image, std::uint64_t descriptorRva,
                                                       ImportSlotBudget& budget);

// The RVA of the descriptor a delay-load slot's thunk hands to the helper,
// for descriptors the image's code uses without listing them in its
// directory (Wine's builtin modules). The thunk loads the slot's address and
// jumps to a tail that passes the descriptor: lea rax, [rip+slot] / jmp tail
// and lea rcx, [rip+descriptor] / call in 64-bit code; mov eax, slot / jmp
// tail and push descriptor / call in 32-bit code. `base` is the base the
// image's absolute addresses were relocated to.
std::optional<std::uint64_t> DelayDescriptorOfThunk(const PeImage& image, std::uint64_t base, std::uint64_t slotRva,
                                                    std::uint64_t thunkRva);

}  // namespace corvalent::pe
