#pragma once
// The load configuration's guard function pointers: slots in the image that
// the loader fills with the system's Control Flow Guard (and XFG, return-flow
// guard, guarded memcpy) routines when it maps the image.

#include <cstdint>
#include <string_view>
#include <vector>

#include "pe/pe_image.h"

namespace corvalent::pe {

struct GuardPointerSlot {
    std::uint64_t address;   // the slot's virtual address, as the load configuration holds it
    std::string_view field;  // the load configuration's field naming it, e.g. "GuardCFDispatchFunctionPointer"
};

// The guard function pointer slots the load configuration names within its
// declared size; zero fields are left out.
std::vector<GuardPointerSlot> GuardFunctionPointerSlots(const PeImage& image);

}  // namespace corvalent::pe
