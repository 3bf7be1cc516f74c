#include "cli/command_support.h"

#include <fstream>
#include <sstream>

#include "core/format.h"

namespace corvalent::cli {

int Fail(Console& console, const std::string& message) {
    console.err << "corvalent-cli: " << message << '\n';
    return kExitError;
}

std::optional<std::string> ReadTextFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file.flush());
}

std::optional<Baseline> LoadBaseline(const CliRequest& request, Console& console, bool& ok) {
    ok = true;
    if (request.baselinePath.empty()) return std::nullopt;
    const auto text = ReadTextFile(request.baselinePath);
    std::string error = "cannot be read";
    std::optional<Baseline> baseline = text ? Baseline::Parse(*text, error) : std::nullopt;
    if (!baseline) {
        Fail(console, Format("baseline %s: %s", request.baselinePath, error));
        ok = false;
    }
    return baseline;
}

}  // namespace corvalent::cli
