#include "views/thread_rows.h"

#include "views/finding_names.h"

namespace corvalent::views {

std::string CallStackText(const THook& finding, const TProcess& scanned) {
    std::string text;
    for (const std::uint64_t frame : finding.Frames) {
        if (!text.empty()) text += " <- ";
        text += AddressName(scanned, frame, Naming::NearestExport);
    }
    return text;
}

}  // namespace corvalent::views
