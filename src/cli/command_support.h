#pragma once
// Small pieces every command uses: the error line, files, the baseline, the
// table style.

#include <optional>
#include <string>

#include "cli/baseline.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/text_output.h"

namespace corvalent::cli {

// Writes "corvalent-cli: message" to standard error; kExitError.
int Fail(Console& console, const std::string& message);

std::optional<std::string> ReadTextFile(const std::string& path);
bool WriteTextFile(const std::string& path, const std::string& text);

// The baseline --baseline names; `ok` false (with the error line written)
// when it cannot be read. Nothing when none was named.
std::optional<Baseline> LoadBaseline(const CliRequest& request, Console& console, bool& ok);

// Tables go to standard output unless it carries the JSON report.
inline bool PrintsTables(const CliRequest& request) { return request.jsonPath != "-"; }
inline TextStyle StyleFor(const CliRequest& request, const Console& console) {
    return {console.outIsTerminal && !request.noColour};
}

}  // namespace corvalent::cli
