// Program entry of corvalent.exe.
#include <windows.h>

#include "ui/program.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    return corvalent::ui::RunProgram(instance, showCommand);
}
