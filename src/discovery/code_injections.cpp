#include "discovery/code_injections.h"

#include "core/log.h"
#include "discovery/code_references.h"
#include "discovery/references.h"

namespace corvalent {

std::int32_t FindCodeInjections(TProcess& process, Environment& environment) {
    LogStepFmt("Getting Code Injections for [%d] %s", process.Pid, process.Name);
    for (const auto& entry : process.Modules) {
        TModule& region = *entry;
        if (region.Kind != mkExecRegion) continue;
        SetStatusTextFmt("Testing [0x%x] as CodeInjection-Candidate...", region.Base);
        GetCodeReferences(region, process, environment);
        if (!region.References || region.References->Count() == 0) continue;
        if (region.References->HasIntermodular) {
            region.Kind = mkInjectedCode;
            region.Name = Format("$rCode%x", region.Base);
            region.Info = "contains intermodular code-references";
        } else {
            region.Kind = mkSelfCode;
            region.Name = Format("$SrCode%x", region.Base);
            region.Info = "only references itself (apparently)";
        }
    }
    return 0;
}

}  // namespace corvalent
