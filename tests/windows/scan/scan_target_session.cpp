#include "scan_target_session.h"

namespace corvalent::testing {

ScanTargetSession& ScanTargetSession::Get(const std::wstring& argument) { return Start(L"scan_target.exe", argument); }

ScanTargetSession& ScanTargetSession::GetI686(const std::wstring& argument) {
    return Start(I686BuildProgram(L"scan_target.exe"), argument);
}

ScanTargetSession& ScanTargetSession::Start(const std::wstring& program, const std::wstring& argument) {
    static std::map<std::pair<std::wstring, std::wstring>, ScanTargetSession> sessions;
    ScanTargetSession& session = sessions[{program, argument}];
    if (session.child_) return session;
    auto child = ChildProcess::Start(program, argument);
    if (!child) return session;
    session.child_ = std::make_unique<ChildProcess>(std::move(*child));
    while (const auto line = session.child_->ReadLine(kStartTimeout)) {
        if (*line == "ready") {
            session.ready_ = true;
            break;
        }
        const auto equals = line->find('=');
        if (equals != std::string::npos)
            session.values_[line->substr(0, equals)] = std::stoull(line->substr(equals + 1), nullptr, 16);
    }
    return session;
}

ScanTargetSession& ScanTargetSession::Hooked() {
    const bool underWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return Get(sizeof(void*) == 4 && underWine ? L"hooked no-breakpoint" : L"hooked");
}

std::uint64_t ScanTargetSession::Value(const std::string& name) const {
    const auto found = values_.find(name);
    return found == values_.end() ? 0 : found->second;
}

}  // namespace corvalent::testing
