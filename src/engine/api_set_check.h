#pragma once
// The API set map a scan binds contract imports by: the system's, never the
// one the scanned process's environment block points to, which a hook can
// replace (a private copy that binds a contract to a DLL of its own, or a
// schema no scanner reads). The process's map is compared with the system's
// and a differing one reported.

#include <optional>

#include "discovery/api_set_map.h"
#include "discovery/environment.h"
#include "discovery/process.h"

namespace corvalent {

// The system's map, once the process's was compared with it: a finding when
// the process has none or another one, a gap when it cannot be read.
// Nothing (and no comparison) where the system gives no map the scan reads.
std::optional<ApiSetMap> CheckApiSetMap(TProcess& process, Environment& environment);

// Records, once per module, that its imports of `library` (a contract) were
// not judged for want of the system's map.
void NoteUnboundContract(TProcess& process, const TModule& module, std::string_view library);

}  // namespace corvalent
