#include "support/simulated_loader.h"

#include <charconv>
#include <filesystem>
#include <map>
#include <tuple>

#include "discovery/module.h"  // UpperAscii
#include "pe/export_table.h"
#include "pe/import_table.h"
#include "support/wine_pe_files.h"

namespace corvalent::testing {
namespace {

constexpr std::uint64_t kAllocationGranularity = 0x10000;

std::string FileNameOf(const std::string& path) {
    const auto separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace

SimulatedLoader::SimulatedLoader(SimulatedSystem& system, SimProcess& process, bool is64, std::string folder)
    : system_(system),
      process_(process),
      is64_(is64),
      folder_(std::move(folder)),
      nextBase_(is64 ? 0x7FF610000000ULL : 0x10000000ULL) {
    if (is64) process_.addressLimit = 0x7FFFFFFF0000ULL;
}

std::uint64_t SimulatedLoader::LoadWineDll(const std::string& name) {
    if (const Loaded* loaded = Find(name)) return loaded->base;
    if (!loading_.insert(UpperAscii(name)).second) return 0;  // an import cycle ends here
    const std::string hostPath = WinePeFile(is64_, name);
    auto file = ReadHostFile(hostPath);
    const auto image = pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
    if (!image) return 0;
    for (const pe::ImportedModule& imported : pe::ReadImports(*image)) {
        std::string library = std::string(imported.library);
        for (char& c : library) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (std::filesystem::exists(WinePeFile(is64_, library))) LoadWineDll(library);
    }
    const std::string dosPath = folder_ + "\\" + name;
    system_.AddHostFile(dosPath, hostPath);
    return LoadFile(dosPath, file);
}

std::uint64_t SimulatedLoader::LoadFile(const std::string& dosPath, const std::vector<std::uint8_t>& bytes, bool hidden) {
    const auto image = pe::PeImage::Parse(pe::ByteView(bytes), pe::Layout::File);
    if (!image) return 0;
    std::uint64_t base = nextBase_;
    if (base == image->ImageBase()) base += kAllocationGranularity;  // never the preferred base
    const std::uint64_t size = process_.MapImage(base, bytes, dosPath, hidden);
    if (size == 0) return 0;
    if (!system_.FileExists(dosPath)) system_.AddFile(dosPath, bytes);
    nextBase_ = (base + size + 2 * kAllocationGranularity - 1) & ~(kAllocationGranularity - 1);
    loaded_.push_back({UpperAscii(FileNameOf(dosPath)), base, bytes});
    return base;
}

void SimulatedLoader::BindAll() {
    for (const Loaded& module : loaded_) Bind(module);
}

std::uint64_t SimulatedLoader::BaseOf(const std::string& name) const {
    const Loaded* module = Find(name);
    return module != nullptr ? module->base : 0;
}

std::uint64_t SimulatedLoader::ExportAddress(const std::string& module, const std::string& function) const {
    const Loaded* loaded = Find(module);
    return loaded != nullptr ? Resolve(*loaded, false, 0, function, 0) : 0;
}

const SimulatedLoader::Loaded* SimulatedLoader::Find(std::string_view libraryName) const {
    const std::string wanted = UpperAscii(libraryName);
    for (const Loaded& module : loaded_) {
        if (module.name == wanted || module.name == wanted + ".DLL") return &module;
    }
    return nullptr;
}

std::uint64_t SimulatedLoader::Resolve(const Loaded& module, bool byOrdinal, std::uint32_t ordinal,
                                       std::string_view name, int depth) const {
    const auto image = pe::PeImage::Parse(pe::ByteView(module.file), pe::Layout::File);
    if (!image || depth > 4) return 0;
    const auto table = pe::ExportTable::Read(*image);
    if (!table) return 0;
    const auto index = byOrdinal ? table->FunctionIndexOfOrdinal(ordinal) : table->FunctionIndexOfName(name);
    const auto rva = index ? table->FunctionRvaAt(*index) : std::nullopt;
    if (!rva || *rva == 0) return 0;
    if (!table->IsForwarder(*rva)) return module.base + *rva;
    const auto target = pe::SplitForwarder(table->ForwarderText(*rva).value_or(""));
    if (!target) return 0;
    const Loaded* forward = Find(target->library);
    if (forward == nullptr) return 0;
    if (target->function.size() > 1 && target->function.front() == '#') {
        std::uint32_t forwardOrdinal = 0;
        std::from_chars(target->function.data() + 1, target->function.data() + target->function.size(), forwardOrdinal);
        return Resolve(*forward, true, forwardOrdinal, {}, depth + 1);
    }
    return Resolve(*forward, false, 0, target->function, depth + 1);
}

void SimulatedLoader::Bind(const Loaded& module) {
    const auto image = pe::PeImage::Parse(pe::ByteView(module.file), pe::Layout::File);
    if (!image) return;
    // Crafted images import one function many times over.
    std::map<std::tuple<const Loaded*, bool, std::uint32_t, std::string_view>, std::uint64_t> resolved;
    for (const pe::ImportedModule& imported : pe::ReadImports(*image)) {
        const Loaded* exporter = Find(imported.library);
        if (exporter == nullptr) continue;
        for (const pe::ImportedFunction& function : imported.functions) {
            const auto key = std::make_tuple(exporter, function.thunk.byOrdinal, std::uint32_t{function.thunk.ordinal}, function.name);
            auto known = resolved.find(key);
            if (known == resolved.end())
                known = resolved.emplace(key, Resolve(*exporter, function.thunk.byOrdinal, function.thunk.ordinal, function.name, 0)).first;
            const std::uint64_t address = known->second;
            if (address == 0) continue;
            const std::uint64_t slot = module.base + function.addressSlotRva;
            if (is64_) {
                process_.Write<std::uint64_t>(slot, address);
            } else {
                process_.Write<std::uint32_t>(slot, static_cast<std::uint32_t>(address));
            }
        }
    }
}

}  // namespace corvalent::testing
