#pragma once
// What a scan could not compare, and why. The engine records every gap beside
// the findings of the process, so that a scan that could not look never
// reads as a clean one: the front ends show the gaps, the report lists them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvalent {

class TModule;

enum TGapReason : std::uint8_t {
    grGuarded = 0,             // pages carrying PAGE_GUARD: reading them would spend the target's guard
    grNoAccess = 1,            // PAGE_NOACCESS pages
    grNotCommitted = 2,        // reserved or freed pages inside the image
    grReadFailed = 3,          // committed pages whose read failed, page by page
    grFileMissing = 4,         // the module's file is gone or cannot be opened
    grCleanImageUnmapped = 5,  // the file could not be mapped as an image
    grCleanImageReadOnly = 6,  // the clean image could not be made writable
    grApiSetMapRefused = 7,    // contract imports were not judged: the system's API set map could not be had
    grHugePatch = 8,           // patch and relocation findings discarded as a huge patch
    grStopped = 9,             // the user stopped the scan before this was compared
    grProcessNotOpened = 10,   // the process could not be opened for reading
    grThreadsNotExamined = 11, // threads whose debug registers could not be read
    grApiSetMapUnread = 12,    // the process's API set map could not be read to compare it with the system's
    grStacksNotRead = 13,      // threads whose stacks could not be read, so their return addresses were not judged
};

// "guarded", "no-access", ...: identifiers of reports and baselines.
std::string_view GapReasonId(TGapReason reason);
// The reason an identifier names; nothing for an unknown one.
std::optional<TGapReason> GapReasonFromId(std::string_view id);
// "guarded (PAGE_GUARD)", ...: the words of log lines and tables.
std::string_view GapReasonText(TGapReason reason);

struct TCoverageGap {
    const TModule* Module = nullptr;  // not owned; nothing: the process as a whole
    std::uint64_t Rva = 0;            // of the range inside Module
    std::uint64_t Size = 0;           // 0: the whole module (or process)
    TGapReason Reason = grReadFailed;
    std::uint32_t Protect = 0;  // the pages' protection, for ranges of committed pages
    std::uint32_t Count = 0;    // grThreadsNotExamined, grStacksNotRead: how many threads
};

// The gaps of one scan, in the order they were found. A range that continues
// the previous one of the same module and reason joins it.
class TCoverageList {
public:
    void Add(const TCoverageGap& gap);
    bool Empty() const { return gaps_.empty(); }
    bool Has(TGapReason reason) const;
    std::size_t Count() const { return gaps_.size(); }
    const TCoverageGap& Items(std::size_t index) const { return gaps_.at(index); }
    void Clear() { gaps_.clear(); }

    auto begin() const { return gaps_.begin(); }
    auto end() const { return gaps_.end(); }

private:
    std::vector<TCoverageGap> gaps_;
};

}  // namespace corvalent
