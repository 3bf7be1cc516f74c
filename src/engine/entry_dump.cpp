#include "engine/entry_dump.h"

#include <algorithm>

#include "core/format.h"
#include "pe/image_layout.h"
#include "pe/disk_image.h"
#include "pe/relocations.h"
#include "target/region_reader.h"

namespace corvalent {
namespace {

constexpr std::size_t kMaxStem = 64;
constexpr std::size_t kMaxExtension = 8;

bool IsSafeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// A name part without separators, device names or leading dots: letters,
// digits, '-', '_' and '.' stay, everything else becomes '_'.
std::string SafePart(std::string_view text, std::size_t maxLength) {
    std::string part;
    for (const char c : text.substr(0, maxLength)) part += IsSafeCharacter(c) ? c : '_';
    while (!part.empty() && part.front() == '.') part.erase(part.begin());
    while (!part.empty() && part.back() == '.') part.pop_back();
    return part;
}

std::string_view RegionWord(TModuleKind kind) {
    switch (kind) {
    case mkExecRegion: return "executable-region";
    case mkSelfCode: return "self-referencing-code";
    case mkInjectedCode: return "injected-code";
    case mkPagefile: return "page-file-section";
    default: return "module";
    }
}

bool HasFileName(const TModule& entry) {
    return entry.Kind == mkModule || entry.Kind == mkHiddenImage || entry.Kind == mkMappedFile;
}

// A mapped data file lies as its file does, not laid out as an image.
bool MayHoldImage(const TModule& entry) { return entry.Kind != mkMappedFile; }

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    return last == '\\' || last == '/' ? folder + name : folder + "\\" + name;
}

std::string CleanName(const std::string& dumpName) {
    const auto dot = dumpName.rfind('.');
    return dot == std::string::npos ? dumpName + ".clean" : dumpName.substr(0, dot) + ".clean" + dumpName.substr(dot);
}

std::string TagsText(std::span<const TagLine> tags) {
    std::string text;
    for (const TagLine& tag : tags) {
        std::string line = tag.text;
        std::replace_if(line.begin(), line.end(), [](char c) { return c == ';' || c == '\r' || c == '\n'; }, '_');
        text += Format("%x;%s;%d\n", tag.rva, line, tag.size);
    }
    return text;
}

bool HasImageFile(const TModule& entry) { return entry.Kind == mkModule || entry.Kind == mkHiddenImage; }

// The file of a module or hidden image; empty for regions and missing files.
std::vector<std::uint8_t> ImageFile(const TModule& entry, const TargetAccess& system) {
    if (!HasImageFile(entry) || entry.Path.empty() || !system.FileExists(entry.Path)) return {};
    return system.ReadWholeFile(entry.Path).value_or(std::vector<std::uint8_t>{});
}

// The file laid out as its image and relocated to the base the entry lies
// at; empty when it is no image.
std::vector<std::uint8_t> RelocatedCleanImage(const std::vector<std::uint8_t>& file, std::uint64_t base) {
    auto image = file.empty() ? std::nullopt : pe::LayOutAsImage(pe::ByteView(file));
    if (!image) return {};
    if (const auto headers = pe::PeImage::Parse(pe::ByteView(*image), pe::Layout::Image)) {
        pe::TRelocList relocations;
        pe::RelocateCleanImage(pe::MutableByteView(*image), *headers, base, relocations);
    }
    return std::move(*image);
}

std::string UnreadNote(std::span<const UnreadRange> unread) {
    std::uint64_t bytes = 0;
    for (const UnreadRange& range : unread) bytes += range.size;
    if (bytes == 0) return {};
    return Format("0x%x bytes in %d ranges could not be read (guarded, no-access or uncommitted pages): they are "
                  "zeros in the file",
                  bytes, unread.size());
}

std::string_view HeaderNote(pe::HeaderSource source) {
    switch (source) {
    case pe::HeaderSource::Repaired: return "the signatures of its headers were erased in memory and are written back";
    case pe::HeaderSource::File: return "its headers were changed or erased in memory: the file's headers stand in their place";
    case pe::HeaderSource::Memory: break;
    }
    return {};
}

std::string SizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1u << 20;
    return bytes >= kMiB && bytes % kMiB == 0 ? Format("%d MiB", bytes / kMiB) : Format("0x%x bytes", bytes);
}

// Writes one file; false with the error set when it was not written.
bool WriteOne(TargetAccess& system, const std::string& path, std::span<const std::uint8_t> bytes, bool replace,
              DumpOutcome& outcome) {
    switch (system.WriteNewFile(path, bytes, replace)) {
    case FileWriteStatus::Written: outcome.files.push_back({path, bytes.size()}); return true;
    case FileWriteStatus::Exists: outcome.error = Format("%s exists and was not replaced", path); return false;
    case FileWriteStatus::Failed: outcome.error = Format("%s could not be written", path); return false;
    }
    return false;
}

}  // namespace

bool DumpAllowance::Take(std::uint64_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
}

std::string DumpFileName(const TModule& entry, bool is64Process, bool hasHeaders, bool isDll) {
    const std::string base = Format(is64Process ? "%.16x" : "%.8x", entry.Base);
    const std::string defaultExtension = hasHeaders ? (isDll ? "dll" : "exe") : "bin";
    if (!HasFileName(entry)) return Format("%s_%s.%s", RegionWord(entry.Kind), base, defaultExtension);
    const std::string_view file = entry.FileName().empty() ? std::string_view(entry.Name) : entry.FileName();
    const auto dot = file.rfind('.');
    std::string stem = SafePart(file.substr(0, dot), kMaxStem);
    std::string extension = dot == std::string_view::npos ? std::string() : SafePart(file.substr(dot + 1), kMaxExtension);
    if (stem.empty()) stem = std::string(RegionWord(entry.Kind));
    if (!hasHeaders || extension.empty() || extension.find('.') != std::string::npos) extension = defaultExtension;
    return Format("%s_%s.%s", stem, base, extension);
}

std::optional<EntryDump> ReadEntryDump(const TModule& entry, const TProcess& process, TargetAccess& system,
                                       DumpAllowance& allowance, std::span<const TagLine> tags, std::string& error) {
    const bool withClean = HasImageFile(entry);
    const std::uint64_t share = entry.Size * (withClean ? 2 : 1);
    if (entry.Size == 0) {
        error = Format("%s has no bytes to dump", entry.Name);
        return std::nullopt;
    }
    if (!allowance.Take(share)) {
        error = Format("%s (0x%x bytes%s) would pass the limit of %s for one run of dumps: it is not written",
                       entry.Name, share, withClean ? " with its clean image" : "", SizeText(allowance.Limit()));
        return std::nullopt;
    }
    const RegionCopy copy = ReadTargetRegionAround(system, process.Ref(), entry.Base, entry.Size, false);
    if (!copy.bytes) {
        error = Format("%s cannot be read from [%d] %s", entry.Name, process.Pid, process.Name);
        return std::nullopt;
    }
    const std::vector<std::uint8_t> file = ImageFile(entry, system);
    const pe::ByteView memory(copy.bytes->Bytes());
    auto disk = MayHoldImage(entry) ? pe::MakeDiskImage(memory, entry.Base, pe::ByteView(file)) : std::nullopt;

    EntryDump dump;
    dump.name = DumpFileName(entry, process.Is64Bit, disk.has_value(), disk && disk->isDll);
    if (disk && disk->headers != pe::HeaderSource::Memory) dump.notes.emplace_back(HeaderNote(disk->headers));
    if (const std::string note = UnreadNote(copy.unread); !note.empty()) dump.notes.push_back(note);
    if (disk) {
        const std::vector<std::uint8_t> clean = RelocatedCleanImage(file, entry.Base);
        if (auto cleanDisk = clean.empty() ? std::nullopt : pe::MakeDiskImage(pe::ByteView(clean), entry.Base, pe::ByteView(file)))
            dump.clean = std::move(cleanDisk->bytes);
        dump.memory = std::move(disk->bytes);
    } else {
        dump.memory.assign(memory.span().begin(), memory.span().end());
    }
    dump.tags = TagsText(tags);
    return dump;
}

DumpOutcome WriteEntryDump(const EntryDump& dump, TargetAccess& system, const DumpOptions& options) {
    DumpOutcome outcome;
    outcome.notes = dump.notes;
    if (!system.CreateFolder(options.folder)) {
        outcome.error = Format("the folder %s cannot be created", options.folder);
        return outcome;
    }
    const std::string name = options.fileName.empty() ? dump.name : options.fileName;
    const std::string dumpPath = JoinPath(options.folder, name);
    const std::string cleanPath = JoinPath(options.folder, CleanName(name));
    const std::string tagsPath = dumpPath + ".tags";
    // The three files go together: none is written when one is in the way.
    if (!options.replace) {
        for (const std::string* path : {&dumpPath, &cleanPath, &tagsPath}) {
            if (path == &cleanPath && dump.clean.empty()) continue;
            if (system.FileExists(*path)) {
                outcome.error = Format("%s exists and was not replaced", *path);
                return outcome;
            }
        }
    }
    if (!WriteOne(system, dumpPath, dump.memory, options.replace, outcome)) return outcome;
    if (!dump.clean.empty() && !WriteOne(system, cleanPath, dump.clean, options.replace, outcome)) return outcome;
    const auto tagBytes = std::span(reinterpret_cast<const std::uint8_t*>(dump.tags.data()), dump.tags.size());
    WriteOne(system, tagsPath, tagBytes, options.replace, outcome);
    return outcome;
}

DumpOutcome DumpEntry(const TModule& entry, const TProcess& process, TargetAccess& system, const DumpOptions& options,
                      DumpAllowance& allowance, std::span<const TagLine> tags) {
    std::string error;
    const auto dump = ReadEntryDump(entry, process, system, allowance, tags, error);
    if (!dump) return DumpOutcome{{}, {}, error};
    return WriteEntryDump(*dump, system, options);
}

}  // namespace corvalent
