/*
 * Builds the loader lists of a simulated process in 32-bit and 64-bit layout and stores where they
 * lie in its two environment blocks, so that a reader can follow them from there to the module
 * names. Records are first laid out in a local buffer that knows its target address, so links
 * between them are final addresses, and the buffer then becomes one region of the process. Modules
 * have to be loaded through both layers before Finish runs, since it binds and lists what is
 * present at that moment.
 */
#include "support/simulated_wow64.h"

#include <cstring>
#include <limits>
#include <vector>

#include "discovery/module.h"  // UpperAscii

namespace corvalent::testing {
namespace {

constexpr std::uint64_t kFourGigabytes = 0x100000000ull;
constexpr char kWow64Folder[] = "C:\\WINDOWS\\syswow64";

std::vector<std::uint16_t> Utf16Of(const std::string& utf8) {
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
        // four bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
        std::uint32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) code = (code << 6) | (utf8[i + k] & 0x3F);
        if (code >= 0x10000) {
            // Code points above the 16-bit range become a surrogate pair: U+1F600 leaves 0xF600,
            // which gives D83D and DE00.
            units.push_back(static_cast<std::uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(code));
        }
        i += length;
    }
    return units;
}

// Lays records out one after another from a base address, 8-byte aligned.
class RecordWriter {
public:
    explicit RecordWriter(std::uint64_t base) : base_(base) {}

    // Rounds the end up to 8 first, so after a 0x14-byte record the next one starts at offset
    // 0x18. The result is a target address, which stays valid when the buffer grows and moves. New
    // bytes are zero, so fields that are not written read as zero.
    std::uint64_t Reserve(std::size_t size) {
        bytes_.resize((bytes_.size() + 7) & ~std::size_t{7});
        const std::uint64_t at = base_ + bytes_.size();
        bytes_.resize(bytes_.size() + size);
        return at;
    }
    template <typename T>
    void Put(std::uint64_t address, T value) {
        std::memcpy(bytes_.data() + (address - base_), &value, sizeof value);
    }
    // A counted name (UNICODE_STRING) of UTF-8 text at `field`.
    void PutName(std::uint64_t field, const std::string& text, bool is64) {
        // The text goes into its own record behind the structure that names it. Length counts
        // bytes without the terminator and capacity includes it: "ntdll.dll" gives 18 and 20.
        const std::vector<std::uint16_t> units = Utf16Of(text);
        const std::uint64_t buffer = Reserve(2 * units.size() + 2);
        for (std::size_t i = 0; i < units.size(); ++i) Put<std::uint16_t>(buffer + 2 * i, units[i]);
        Put<std::uint16_t>(field, static_cast<std::uint16_t>(2 * units.size()));
        Put<std::uint16_t>(field + 2, static_cast<std::uint16_t>(2 * units.size() + 2));
        if (is64) {
            Put<std::uint64_t>(field + 8, buffer);
        } else {
            Put<std::uint32_t>(field + 4, static_cast<std::uint32_t>(buffer));
        }
    }
    void PutPointer(std::uint64_t address, std::uint64_t value, bool is64) {
        if (is64) {
            Put<std::uint64_t>(address, value);
        } else {
            Put<std::uint32_t>(address, static_cast<std::uint32_t>(value));
        }
    }
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    std::uint64_t base_;
    std::vector<std::uint8_t> bytes_;
};

// How the 32-bit loader names a module of the 32-bit system directory: after
// the system directory its program sees.
std::string ProgramLoaderPath(const std::string& path) {
    const std::string folder = UpperAscii(kWow64Folder);
    // The backslash is part of the match, so a folder whose name merely begins the same way is
    // left alone. The comparison ignores ASCII case, and the rest of the path keeps its spelling.
    if (UpperAscii(path).rfind(folder + "\\", 0) != 0) return path;
    return "C:\\WINDOWS\\system32" + path.substr(folder.size());
}

void WriteList(RecordWriter& writer, const std::vector<ModuleEntry>& modules, bool is64, WrittenLoaderList& written) {
    const std::uint64_t pointer = is64 ? 8 : 4;
    written.loaderData = writer.Reserve(is64 ? 0x20 : 0x14);
    const std::uint64_t head = written.loaderData + (is64 ? 0x10 : 0x0C);
    for (const ModuleEntry& module : modules) {
        const std::uint64_t entry = writer.Reserve(is64 ? 0x68 : 0x34);
        writer.PutPointer(entry + (is64 ? 0x30 : 0x18), module.base, is64);
        writer.Put<std::uint32_t>(entry + (is64 ? 0x40 : 0x20), static_cast<std::uint32_t>(module.size));
        writer.PutName(entry + (is64 ? 0x48 : 0x24), module.path, is64);
        writer.PutName(entry + (is64 ? 0x58 : 0x2C), module.name, is64);
        // An entry begins with its load-order links, so its own address is also the address that
        // neighbours link to.
        written.entries.push_back(entry);
    }
    std::vector<std::uint64_t> ring = written.entries;  // head, entries..., back to the head
    ring.insert(ring.begin(), head);
    // Each node gets its forward link first and its backward link one pointer later. With two
    // entries the head points forward to the first and back to the second; with no modules the
    // ring is the head alone, linked to itself.
    for (std::size_t i = 0; i < ring.size(); ++i) {
        writer.PutPointer(ring[i], ring[(i + 1) % ring.size()], is64);
        writer.PutPointer(ring[i] + pointer, ring[(i + ring.size() - 1) % ring.size()], is64);
    }
}

}  // namespace

WrittenLoaderList WriteLoaderList(SimProcess& process, std::uint64_t address, const std::vector<ModuleEntry>& modules,
                                  bool is64) {
    RecordWriter writer(address);
    WrittenLoaderList written;
    WriteList(writer, modules, is64, written);
    std::vector<std::uint8_t> bytes = writer.Take();
    // Rounds up to whole pages, so 0x1234 bytes take 0x2000; a caller can place another list
    // directly behind this one.
    written.size = (bytes.size() + 0xFFF) & ~std::uint64_t{0xFFF};
    bytes.resize(written.size);
    process.AddRegion({.base = address, .size = written.size, .bytes = std::move(bytes)});
    return written;
}

SimulatedWow64Process::SimulatedWow64Process(SimulatedSystem& system, SimProcess& process)
    : process_(process), program_(system, process, false, kWow64Folder), system_(system, process, true) {
    process.wow64 = true;
    // Wine refuses the module snapshot of a WOW64 process from a 64-bit tool (error 998).
    process.moduleSnapshotFailures = std::numeric_limits<int>::max();
}

void SimulatedWow64Process::Finish(bool wineAnswer) {
    program_.BindAll();
    system_.BindAll();
    // The base address decides the layer: below 4 GB a module goes into the 32-bit list, otherwise
    // into the 64-bit one.
    std::vector<ModuleEntry> programModules;
    std::vector<ModuleEntry> systemModules;
    for (const ModuleEntry& module : process_.modules)
        (module.base < kFourGigabytes ? programModules : systemModules).push_back(module);

    // Only these copies are renamed; the process's own module entries keep the paths they had.
    for (ModuleEntry& module : programModules) module.path = ProgramLoaderPath(module.path);
    const WrittenLoaderList program = WriteLoaderList(process_, kRecords, programModules, false);
    programData_ = program.loaderData;
    systemData_ = WriteLoaderList(process_, kRecords + program.size, systemModules, true).loaderData;

    // One region covers both blocks, as the 32-bit one starts 0x1000 after the native one. It must
    // exist before the writes below, which need memory to land in.
    process_.AddRegion({.base = kNativeBlock, .size = 0x2000});
    process_.Write<std::uint64_t>(kNativeBlock + 0x18, systemData_);
    process_.Write<std::uint32_t>(kProgramBlock + 0x0C, static_cast<std::uint32_t>(programData_));
    process_.Write<std::uint32_t>(kProgramBlock + 0x38, static_cast<std::uint32_t>(process_.apiSetMap));
    process_.peb = kNativeBlock;
    process_.loaderData = systemData_;
    process_.wow64Information = wineAnswer ? 1 : kProgramBlock;
}

}  // namespace corvalent::testing
