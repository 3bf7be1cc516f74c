#pragma once
// Writes what a listed entry holds in the target to files an analyst hands
// to a disassembler or a PE tool: the entry as it is in memory (an image
// realigned so that raw offsets equal virtual addresses, a region without a
// PE header as its raw bytes), the clean image of a module's file relocated
// to the same base for a diff, and a .tags file naming every finding in it
// ("RVA;function->destination;size" per line, as tag importers read them).
//
// The names of the files are the tool's own (the entry's file name with
// every character but letters, digits, '.', '-' and '_' replaced, and its
// base): nothing the target wrote leads elsewhere in the file system. An
// existing file is replaced only when asked, and a run writes no more than
// its allowance.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discovery/process.h"

namespace corvalent {

// One line of a .tags file.
struct TagLine {
    std::uint64_t rva = 0;  // of the finding in the entry
    std::string text;       // "function->destination"
    std::uint64_t size = 0;
};

// What one run of dumps may write in all: each entry takes its share before
// a byte of it is written.
class DumpAllowance {
public:
    explicit DumpAllowance(std::uint64_t bytes) : limit_(bytes), left_(bytes) {}
    bool Take(std::uint64_t bytes);
    std::uint64_t Limit() const { return limit_; }

private:
    std::uint64_t limit_;
    std::uint64_t left_;
};

inline constexpr std::uint64_t kDefaultDumpAllowance = std::uint64_t{2} << 30;  // 2 GiB

struct DumpOptions {
    std::string folder;    // created when missing; its parent must exist
    std::string fileName;  // the dump's name in the folder; empty: DumpFileName's
    bool replace = false;  // existing files of the same names are replaced
};

struct DumpedFile {
    std::string path;
    std::uint64_t size = 0;
};

struct DumpOutcome {
    std::vector<DumpedFile> files;   // in the order written
    std::vector<std::string> notes;  // what an analyst should know about the files' bytes
    std::string error;               // empty when every file was written
};

// What the files of one entry's dump hold, read from the target.
struct EntryDump {
    std::string name;                  // the dump's file name: DumpFileName's
    std::vector<std::uint8_t> memory;  // the entry as it is in memory, realigned when it is an image
    std::vector<std::uint8_t> clean;   // the file's clean image at the same base, realigned; empty without a file
    std::string tags;                  // the .tags file
    std::vector<std::string> notes;    // what an analyst should know about the bytes
};

// Reads an entry of the process (a module, hidden image, mapping or region)
// and builds its files, with the tags of the findings that lie in it. Reads
// the target without lifting a guard or suspending a thread; pages it cannot
// read are zeros, and a note says so. Nothing, with `error`, when the
// allowance is spent or the entry cannot be read.
std::optional<EntryDump> ReadEntryDump(const TModule& entry, const TProcess& process, TargetAccess& system,
                                       DumpAllowance& allowance, std::span<const TagLine> tags, std::string& error);

// Writes the files into the folder (created when missing): the dump, the
// clean image beside it, the tags.
DumpOutcome WriteEntryDump(const EntryDump& dump, TargetAccess& system, const DumpOptions& options);

// Both in one.
DumpOutcome DumpEntry(const TModule& entry, const TProcess& process, TargetAccess& system, const DumpOptions& options,
                      DumpAllowance& allowance, std::span<const TagLine> tags);

// The name of the entry's dump in its folder: "USER32_00007FF812340000.dll",
// a region's "injected-code_0000000001230000.bin". The clean image beside it
// is "USER32_00007FF812340000.clean.dll", the tags
// "USER32_00007FF812340000.dll.tags".
std::string DumpFileName(const TModule& entry, bool is64Process, bool hasHeaders, bool isDll);

}  // namespace corvalent
