// corvalent-cli.exe: the console front end of the scan engine.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "cli/commands.h"
#include "cli/console_log.h"
#include "cli/stop_control.h"
#include "corvalent_version.h"
#include "target/host_checks.h"
#include "target/win32/console.h"
#include "target/win32/win32_target_access.h"

namespace {

// "corvalent-cli 0.9.0 (x86_64, built 2026-12-15)"
constexpr const char* kVersionLine =
    "corvalent-cli " CORVALENT_VERSION " (" CORVALENT_FLAVOUR ", built " CORVALENT_BUILD_DATE ")";

// NO_COLOR, when set to anything, asks every program for plain text.
bool ColourAllowed() {
    const char* noColour = std::getenv("NO_COLOR");
    return noColour == nullptr || *noColour == '\0';
}

}  // namespace

int wmain(int argc, wchar_t** argv);  // the entry of a -municode program

int wmain(int argc, wchar_t** argv) {
    using namespace corvalent;
    const win32::Utf8ConsoleOutput utf8Output;
    const cli::ParseOutcome parsed = cli::ParseCommandLine(win32::Utf8Arguments(argc, argv), kVersionLine);
    if (!parsed.ok) {
        std::cout << parsed.output << std::flush;
        if (!parsed.error.empty()) std::cerr << "corvalent-cli: " << parsed.error << '\n';
        return parsed.exitCode;
    }
    // The engine stops between two steps, resumes the target's threads and puts its guards back.
    win32::ConsoleStopHandler stopHandler(cli::RequestUserStop);
    int code = cli::kExitError;
    try {
        cli::ConsoleLogSink log(std::cerr, parsed.request.verbose);
        AttachLogSink(&log);
        Win32TargetAccess system;
        DetectOsVersion(system);
        system.EnablePrivilege("SeDebugPrivilege", true);
        HostIsWow64 = IsHostWow64(system);
        TModuleDatabase database;
        Environment environment{system, database, system.GetSystemDirectories()};
        const cli::ToolFacts tool{CORVALENT_VERSION, CORVALENT_FLAVOUR, win32::ComputerName(), {}};
        cli::Console console{std::cout, std::cerr, win32::IsTerminal(stdout), win32::IsTerminal(stderr), ColourAllowed(),
                             &log};
        if (console.outIsTerminal && console.colourAllowed)
            console.outIsTerminal = win32::EnableColourSequences(stdout);
        code = cli::RunCommand(parsed.request, environment, tool, console);
        std::cout.flush();
        AttachLogSink(nullptr);
    } catch (const std::exception& failure) {
        AttachLogSink(nullptr);
        std::cerr << "corvalent-cli: " << failure.what() << '\n';
    }
    stopHandler.WorkFinished();
    return code;
}
