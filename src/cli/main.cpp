// corvalent-cli.exe: the console front end of the scan engine.
#include <cstdio>
#include <exception>
#include <iostream>

#include "cli/commands.h"
#include "cli/console_log.h"
#include "target/host_checks.h"
#include "target/win32/console.h"
#include "target/win32/win32_target_access.h"

int main(int argc, char** argv) {
    using namespace corvalent;
    const cli::ParseOutcome parsed = cli::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.ok) {
        std::cout << parsed.output;
        if (!parsed.error.empty()) std::cerr << "corvalent-cli: " << parsed.error << '\n';
        return parsed.exitCode;
    }
    try {
        cli::ConsoleLogSink log(std::cerr, parsed.request.verbose);
        AttachLogSink(&log);
        Win32TargetAccess system;
        DetectOsVersion(system);
        system.EnablePrivilege("SeDebugPrivilege", true);
        HostIsWow64 = IsHostWow64(system);
        TModuleDatabase database;
        Environment environment{system, database, system.GetSystemDirectories()};
        const cli::ToolFacts tool{CORVALENT_VERSION_TEXT, system.ToolIs64Bit() ? "x86_64" : "i686",
                                  win32::ComputerName(), {}};
        cli::Console console{std::cout, std::cerr, win32::IsTerminal(stdout), win32::IsTerminal(stderr), &log};
        if (console.outIsTerminal) console.outIsTerminal = win32::EnableColourSequences(stdout);
        const int code = cli::RunCommand(parsed.request, environment, tool, console);
        std::cout.flush();
        AttachLogSink(nullptr);
        return code;
    } catch (const std::exception& failure) {
        std::cerr << "corvalent-cli: " << failure.what() << '\n';
        return cli::kExitError;
    }
}
