#pragma once
// The load configuration's guard function pointers: slots in the image that
// the loader fills with the system's Control Flow Guard (and XFG, return-flow
// guard, guarded memcpy) routines when it maps the image.

#include <cstdint>
#include <vector>

#include "pe/pe_image.h"

namespace corvalent::pe {

// The virtual addresses, as the load configuration holds them, of the guard
// function pointer slots it names within its declared size; zero fields are left out.
std::vector<std::uint64_t> GuardFunctionPointerSlots(const PeImage& image);

}  // namespace corvalent::pe
