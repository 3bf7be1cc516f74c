#pragma once
// Runs corvalent-cli.exe (next to the test program) and collects what it gave.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalent::testing {

struct CliRun {
    int exitCode = -1;  // -1: it did not end in time
    std::string output;  // standard output
    nlohmann::json report;  // the --json file, when the arguments name "{json}"
};

// `arguments` may hold "{json}": it is replaced by a fresh file in the
// temporary folder, which is read back into `report` and deleted. `program`
// is relative to this program's folder (another build's console program).
CliRun RunCli(std::wstring arguments, const std::wstring& program = L"corvalent-cli.exe");

// The target's bytes at an address, read directly; empty when unreadable.
std::string TargetBytes(std::uint32_t pid, std::uint64_t address, std::size_t size);

// "0x1A2B" as the report writes numbers.
std::string Hex(std::uint64_t value);

// Every thread of every process (but this program's own) that is suspended
// now, as "pid:tid"; each is suspended and resumed once to tell.
std::vector<std::string> SuspendedThreads();

}  // namespace corvalent::testing
