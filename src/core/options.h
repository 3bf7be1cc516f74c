#pragma once
// The seven options that steer the scan engine and the module listing. They
// start with their built-in values; the settings page replaces them from the
// settings file, and the engine reads them whenever it runs. The controls
// that change them are disabled while background work runs.

#include <cstdint>

namespace corvalent {

inline bool SaveDataBase = true;       // stored and restored only
inline bool DiscardMod = true;         // drop patch findings of modules with a huge patch
inline bool TreatHomonymous = false;   // imports from a same-named module elsewhere count as IAT hooks
inline std::int32_t PatchVal = 50;     // the huge-patch limit in bytes
inline std::int32_t DataVerbosity = 0; // position of the verbosity track bar, 0 to 3
inline bool TempUnprotect = true;      // lift PAGE_GUARD from private memory while reading
inline bool TempSuspend = false;       // suspend the target's threads while reading
// Leave out pages of an image the process never wrote, where the system tells
// which they are. They hold what the image's section holds, which is the file
// unless the section was made from bytes that are no longer the file's
// (a transacted or overwritten file): off unless asked for.
inline bool SkipUnwrittenPages = false;

// Puts every option back to its built-in value.
void ResetOptionsToBuiltIn();

}  // namespace corvalent
