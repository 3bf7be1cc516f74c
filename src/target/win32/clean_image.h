#pragma once
// A clean copy of an image file, mapped by the system's own image loader
// code into the tool's process.

#include <memory>
#include <string>

#include "target/target_access.h"

namespace corvalent::win32 {

std::unique_ptr<CleanImageView> MapImageFile(const std::string& path, MapFailure& failure);

}  // namespace corvalent::win32
