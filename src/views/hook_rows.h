#pragma once
// The rows of the hook results list: which findings get a row, the texts of
// their five columns, their colours, and the order of a sorted column.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/hook.h"
#include "discovery/process.h"
#include "views/row_paint.h"

namespace corvalent::views {

inline constexpr int kHookColumnCount = 5;

enum class HookRowFate {
    Shown,
    DiscardedHugePatch,  // a patch or relocation of a module marked for a huge patch: logged, no row
    AboveVerbosity,      // its level is above the verbosity position: no row
};

HookRowFate FateOfHook(const THook& hook, int verbosity);

// "Discarding huge Patch in %s [0x%.8x] (Packed DLL?) > %d Bytes".
std::string DiscardedHugePatchLine(const THook& hook, std::int32_t patchLimit);

// The object, where the hook leads (with the destination's module and export
// and, for a detour through relay stubs, the chain), the type, the original
// and the new instruction or bytes (for a thread, its call stack); every text trimmed. `scanned` is the
// process whose entries name the addresses.
std::array<std::string, kHookColumnCount> HookRowTexts(const THook& hook, const TProcess& scanned);

// Class-instance vtable rows take the system's light 3D colour, which only
// the window knows.
struct HookPaint {
    RowPaint paint;
    bool light3dBackground = false;
};
HookPaint HookRowPaint(const THook& hook);

// Any column: letters a to z compared without case; ascending when the
// column's flag (flipped before sorting) is set.
int CompareHookTexts(std::string_view left, std::string_view right, bool flag);

}  // namespace corvalent::views
