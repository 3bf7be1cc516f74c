#include "engine/api_set_check.h"

#include "core/format.h"
#include "core/log.h"

namespace corvalent {
namespace {

void ReportRedirectedMap(TProcess& process, const ProcessApiSetMap& current, std::string info) {
    auto hook = std::make_unique<THook>();
    hook->Process = &process;
    hook->Kind = hkApiSetMap;
    hook->Address = current.address;
    hook->Destination = current.address;
    hook->TypeText = "API set map redirected";
    hook->ObjectText = Format("[%d]%s!PEB->ApiSetMap", process.Pid, process.Name);
    hook->InfoText = std::move(info);
    process.Hooks->Add(std::move(hook));
}

}  // namespace

std::optional<ApiSetMap> CheckApiSetMap(TProcess& process, Environment& environment) {
    auto system = ReadSystemApiSetMap(environment.system, environment.directories);
    if (!system) return std::nullopt;
    const ProcessApiSetMap current =
        ReadApiSetMap(environment.system, process.Ref(), HasWow64Layer(process, environment.system));
    if (!current.located || (current.address != 0 && !current.read)) {
        LogErrorFmt("The API set map of [%d] %s cannot be read: it is not compared with the system's", process.Pid,
                    process.Name);
        process.Coverage.Add({nullptr, 0, 0, grApiSetMapUnread});
    } else if (current.address == 0) {
        ReportRedirectedMap(process, current, "the process environment block gives no map");
    } else if (!current.map) {
        ReportRedirectedMap(process, current,
                            current.schema != ApiSetMap::kSchemaVersion
                                ? Format("a map of schema %d, the system's is of schema %d", current.schema, ApiSetMap::kSchemaVersion)
                                : std::string("a map whose entries cannot be read"));
    } else if (const auto difference = current.map->FirstDifference(*system)) {
        ReportRedirectedMap(process, current, *difference);
    }
    return system;
}

void NoteUnboundContract(TProcess& process, const TModule& module, std::string_view library) {
    for (const TCoverageGap& gap : process.Coverage)
        if (gap.Module == &module && gap.Reason == grApiSetMapRefused) return;
    LogErrorFmt("%s imports %s, a contract no API set map of the system's binds: its imports are not judged", module.Name,
                library);
    process.Coverage.Add({&module, 0, 0, grApiSetMapRefused});
}

}  // namespace corvalent
