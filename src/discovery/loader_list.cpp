#include "discovery/loader_list.h"

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "core/text.h"

namespace corvalent {
namespace {

constexpr std::uint64_t kPageSize = 0x1000;
constexpr std::uint64_t kLowestAllocation = 0x10000;
constexpr std::uint64_t kFourGigabytes = 0x100000000ull;
// No process loads this many modules; a longer list is a forged one.
constexpr std::size_t kMostEntries = 8192;

// The records as the system lays them out, in each word size.
struct Layout32 {
    struct ListEntry {
        std::uint32_t Flink;
        std::uint32_t Blink;
    };
    struct UnicodeString {
        std::uint16_t Length;  // bytes
        std::uint16_t MaximumLength;
        std::uint32_t Buffer;
    };
    struct LoaderData {
        std::uint32_t Length;
        std::uint8_t Initialized;
        std::uint8_t Reserved[3];
        std::uint32_t SsHandle;
        ListEntry InLoadOrderModuleList;
    };
    struct Entry {
        ListEntry InLoadOrderLinks;
        ListEntry InMemoryOrderLinks;
        ListEntry InInitializationOrderLinks;
        std::uint32_t DllBase;
        std::uint32_t EntryPoint;
        std::uint32_t SizeOfImage;
        UnicodeString FullDllName;
        UnicodeString BaseDllName;
    };
    static constexpr std::uint64_t kPebLoaderData = 0x0C;
    static constexpr std::uint64_t kPebApiSetMap = 0x38;
};
static_assert(sizeof(Layout32::LoaderData) == 0x14 && sizeof(Layout32::Entry) == 0x34);

struct Layout64 {
    struct ListEntry {
        std::uint64_t Flink;
        std::uint64_t Blink;
    };
    struct UnicodeString {
        std::uint16_t Length;
        std::uint16_t MaximumLength;
        std::uint32_t Padding;
        std::uint64_t Buffer;
    };
    struct LoaderData {
        std::uint32_t Length;
        std::uint8_t Initialized;
        std::uint8_t Reserved[3];
        std::uint64_t SsHandle;
        ListEntry InLoadOrderModuleList;
    };
    struct Entry {
        ListEntry InLoadOrderLinks;
        ListEntry InMemoryOrderLinks;
        ListEntry InInitializationOrderLinks;
        std::uint64_t DllBase;
        std::uint64_t EntryPoint;
        std::uint32_t SizeOfImage;
        std::uint32_t Padding;
        UnicodeString FullDllName;
        UnicodeString BaseDllName;
    };
};
static_assert(sizeof(Layout64::LoaderData) == 0x20 && sizeof(Layout64::Entry) == 0x68);

template <typename T>
    requires std::is_trivially_copyable_v<T>
std::optional<T> ReadRecord(ProcessHandle& handle, std::uint64_t address) {
    T record;
    if (!handle.Read(address, {reinterpret_cast<std::uint8_t*>(&record), sizeof record})) return std::nullopt;
    return record;
}

// A counted name of the target; empty when it cannot be read.
template <typename UnicodeString>
std::string ReadName(ProcessHandle& handle, const UnicodeString& name) {
    if (name.Length == 0 || name.Buffer == 0) return {};
    std::vector<std::uint8_t> bytes(name.Length);
    if (!handle.Read(name.Buffer, bytes)) return {};
    return Utf16LeToUtf8(bytes);
}

std::string FileNamePart(std::string_view path) {
    const auto separator = path.find_last_of("\\/:");
    return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

template <typename Layout>
std::optional<LoaderList> Walk(ProcessHandle& handle, std::uint64_t loaderData) {
    using LoaderData = typename Layout::LoaderData;
    using Entry = typename Layout::Entry;
    const auto data = ReadRecord<LoaderData>(handle, loaderData);
    if (!data) return std::nullopt;
    const std::uint64_t head = loaderData + offsetof(LoaderData, InLoadOrderModuleList);
    LoaderList list;
    std::unordered_set<std::uint64_t> visited;
    for (std::uint64_t link = data->InLoadOrderModuleList.Flink; link != head;) {
        if (list.modules.size() >= kMostEntries || !visited.insert(link).second) {
            list.complete = false;
            break;
        }
        // The load-order links open the entry.
        const auto entry = ReadRecord<Entry>(handle, link);
        if (!entry) {
            list.complete = false;
            break;
        }
        link = entry->InLoadOrderLinks.Flink;
        if (entry->DllBase == 0) continue;
        ModuleEntry module;
        module.base = entry->DllBase;
        module.size = entry->SizeOfImage;
        module.path = ReadName(handle, entry->FullDllName);
        module.name = ReadName(handle, entry->BaseDllName);
        if (module.name.empty()) module.name = FileNamePart(module.path);
        list.modules.push_back(std::move(module));
    }
    return list;
}

std::optional<std::uint64_t> Wow64BlockField(ProcessHandle& handle, std::uint64_t offset) {
    const auto block = Wow64EnvironmentBlock(handle);
    if (!block) return std::nullopt;
    const auto value = ReadRecord<std::uint32_t>(handle, *block + offset);
    if (!value) return std::nullopt;
    return *value;
}

// Where a 32-bit environment block can lie: a page of its own below 4 GiB.
bool CanHoldWow64Block(std::uint64_t address) {
    return address % kPageSize == 0 && address >= kLowestAllocation && address < kFourGigabytes;
}

}  // namespace

std::optional<std::uint64_t> Wow64EnvironmentBlock(ProcessHandle& handle) {
    const auto answer = handle.Wow64Information();
    if (!answer || *answer == 0) return std::nullopt;
    if (CanHoldWow64Block(*answer)) return *answer;
    // Wine's case: the query answers 1, and the 32-bit block follows the native one.
    const auto native = handle.PebAddress();
    if (!native) return std::nullopt;
    return *native + kPageSize;
}

std::optional<std::uint64_t> ProgramLoaderData(ProcessHandle& handle, bool wow64Layer) {
    if (!wow64Layer) return handle.LoaderDataAddress();
    return Wow64BlockField(handle, Layout32::kPebLoaderData);
}

std::optional<std::uint64_t> ProgramApiSetMap(ProcessHandle& handle, bool wow64Layer) {
    if (!wow64Layer) return handle.ApiSetMapAddress();
    return Wow64BlockField(handle, Layout32::kPebApiSetMap);
}

std::optional<LoaderList> ReadLoaderList(ProcessHandle& handle, std::uint64_t loaderData, bool is64) {
    return is64 ? Walk<Layout64>(handle, loaderData) : Walk<Layout32>(handle, loaderData);
}

}  // namespace corvalent
