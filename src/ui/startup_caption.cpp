#include "ui/startup_caption.h"

namespace corvalent::ui {

WordSizeNote DescribeWordSize(bool programIs64Bit, bool hostIsWow64) {
    if (programIs64Bit) return {" {x64}", false};
    if (hostIsWow64) return {" {x64} (WoW64 Process)", true};
    return {" {x32}", false};
}

}  // namespace corvalent::ui
