#include "views/thread_rows.h"

#include "discovery/module_list.h"

namespace corvalent::views {

std::string CallStackText(const THook& finding, const TProcess& scanned) {
    std::string text;
    for (const std::uint64_t frame : finding.Frames) {
        if (!text.empty()) text += " <- ";
        text += NameCodeAddress(scanned, frame);
    }
    return text;
}

}  // namespace corvalent::views
