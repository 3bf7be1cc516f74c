#include "core/coverage.h"

#include <algorithm>

namespace corvalent {
namespace {

struct ReasonNames {
    std::string_view id;
    std::string_view text;
};

constexpr ReasonNames kReasonNames[] = {
    {"guarded", "guarded page (PAGE_GUARD)"},
    {"no-access", "no-access page"},
    {"not-committed", "reserved or freed pages"},
    {"read-failed", "the read failed"},
    {"file-missing", "its file is missing or cannot be opened"},
    {"clean-image-unmapped", "its file cannot be mapped as an image"},
    {"clean-image-read-only", "its clean image cannot be made writable"},
    {"api-set-map-refused", "contract imports not judged (no API set map of the system's to bind them)"},
    {"huge-patch", "patches discarded as a huge patch"},
    {"stopped", "the scan was stopped"},
    {"process-not-opened", "the process cannot be opened for reading"},
    {"threads-not-examined", "threads whose registers cannot be read"},
    {"api-set-map-unread", "its API set map cannot be read to compare it with the system's"},
    {"stacks-not-read", "threads whose stacks cannot be read"},
};

const ReasonNames& NamesOf(TGapReason reason) {
    const auto index = static_cast<std::size_t>(reason);
    return index < std::size(kReasonNames) ? kReasonNames[index] : kReasonNames[grReadFailed];
}

}  // namespace

std::string_view GapReasonId(TGapReason reason) { return NamesOf(reason).id; }
std::string_view GapReasonText(TGapReason reason) { return NamesOf(reason).text; }

std::optional<TGapReason> GapReasonFromId(std::string_view id) {
    for (std::size_t k = 0; k < std::size(kReasonNames); ++k)
        if (kReasonNames[k].id == id) return static_cast<TGapReason>(k);
    return std::nullopt;
}

bool TCoverageList::Has(TGapReason reason) const {
    return std::any_of(gaps_.begin(), gaps_.end(), [&](const TCoverageGap& gap) { return gap.Reason == reason; });
}

void TCoverageList::Add(const TCoverageGap& gap) {
    if (!gaps_.empty()) {
        TCoverageGap& last = gaps_.back();
        const bool continues = last.Module == gap.Module && last.Reason == gap.Reason && last.Protect == gap.Protect &&
                               last.Size != 0 && gap.Size != 0 && last.Rva + last.Size == gap.Rva;
        if (continues) {
            last.Size += gap.Size;
            return;
        }
    }
    gaps_.push_back(gap);
}

}  // namespace corvalent
