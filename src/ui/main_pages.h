#pragma once
// The controls of the six pages of the main window at their design places.

#include "ui/control_builder.h"
#include "ui/main_controls.h"

namespace corvalent::ui {

// The design size of a page's client area and of the window's client area
// above the status bar, in design pixels.
inline constexpr SIZE kPageDesignSize{717, 377};
inline constexpr SIZE kFormDesignSize{736, 439};
// The window's outer size at design time.
inline constexpr SIZE kDesignOuterSize{744, 489};

// Each creates its page's controls inside the page the builder was pointed at.
// The verbosity group of the "Usermode Hooks" page (its other controls are THooksPage's).
void CreateVerbosityGroup(ControlBuilder& build, MainControls& controls);
void CreateLogPage(ControlBuilder& build, MainControls& controls, const wchar_t* richEditClass);
void CreateOptionsPage(ControlBuilder& build, MainControls& controls, MainLayoutNodes& nodes);

}  // namespace corvalent::ui
