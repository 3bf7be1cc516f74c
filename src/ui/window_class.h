#pragma once
// Registration of the program's own window classes, once per process.

#include <windows.h>

namespace corvalent::ui {

// A class with the arrow cursor and the dialog-face background.
WNDCLASSEXW PlainWindowClass(HINSTANCE instance, const wchar_t* className, WNDPROC procedure);

// Registers `windowClass` unless its instance already has a class of that
// name (a second window, or a test that builds the window again); false when
// registration failed.
bool EnsureWindowClass(const WNDCLASSEXW& windowClass);

}  // namespace corvalent::ui
