#include "core/options.h"

namespace corvalent {

void ResetOptionsToBuiltIn() {
    SaveDataBase = true;
    DiscardMod = true;
    TreatHomonymous = false;
    PatchVal = 50;
    DataVerbosity = 0;
    TempUnprotect = true;
    TempSuspend = false;
}

}  // namespace corvalent
