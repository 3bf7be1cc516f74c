// The Win32 seam against a real child process (fixtures/seam_target.cpp) and
// against the test program itself.
#include <gtest/gtest.h>

#include "target/win32/win32_target_access.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace corvalent::testing {
namespace {

constexpr std::uint64_t kPageSize = 0x1000;
constexpr std::uint32_t kNoSuchId = 0xFFFFFFF0;  // ids are multiples of 4, far below this

bool RunningUnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

// What the child reports about itself.
struct SeamTarget {
    explicit SeamTarget(ChildProcess child) : process(std::move(child)) {}
    ChildProcess process;
    std::string dataFileName;
    std::uint64_t dataView = 0;
    std::uint64_t readOnlyPage = 0;  // byte i at offset i
    std::uint64_t image = 0;
    std::vector<std::uint32_t> threadIds;  // the main thread, then a waiting worker
};

std::unique_ptr<SeamTarget> StartSeamTarget() {
    auto child = ChildProcess::Start(L"seam_target.exe");
    if (!child) return nullptr;
    std::map<std::string, std::vector<std::string>> values;
    for (;;) {
        const auto line = child->ReadLine(kStartTimeout);
        if (!line) return nullptr;
        if (*line == "ready") break;
        const auto space = line->find(' ');
        if (space == std::string::npos) return nullptr;
        values[line->substr(0, space)].push_back(line->substr(space + 1));
    }
    const auto number = [&](const std::string& key, std::size_t index = 0) {
        return std::stoull(values.at(key).at(index), nullptr, 16);
    };
    auto target = std::make_unique<SeamTarget>(std::move(*child));
    target->dataFileName = values.at("datafile").at(0);
    target->dataView = number("dataview");
    target->readOnlyPage = number("readonly");
    target->image = number("image");
    target->threadIds = {static_cast<std::uint32_t>(number("thread", 0)),
                         static_cast<std::uint32_t>(number("thread", 1))};
    return target;
}

class Win32ProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { target_ = StartSeamTarget(); }
    static void TearDownTestSuite() { target_.reset(); }

    void SetUp() override { ASSERT_NE(target_, nullptr) << "seam_target.exe did not start or report"; }

    std::unique_ptr<ProcessHandle> OpenChild() {
        return system_.OpenProcess(target_->process.Id(), access::kProcessVmOperation | access::kProcessVmRead |
                                                              access::kProcessVmWrite |
                                                              access::kProcessQueryInformation);
    }

    static std::unique_ptr<SeamTarget> target_;
    Win32TargetAccess system_;
};

std::unique_ptr<SeamTarget> Win32ProcessTest::target_;

TEST_F(Win32ProcessTest, SystemProcessListHoldsTheChildAndThisProcessWithTheirThreads) {
    const ProcessSnapshot snapshot = system_.QueryProcesses();
    ASSERT_TRUE(NtSuccess(snapshot.status)) << std::hex << snapshot.status;
    const auto find = [&](std::uint32_t pid) {
        return std::find_if(snapshot.processes.begin(), snapshot.processes.end(),
                            [pid](const ProcessEntry& entry) { return entry.pid == pid; });
    };

    const auto child = find(target_->process.Id());
    ASSERT_NE(child, snapshot.processes.end());
    EXPECT_TRUE(EndsWithNoCase(child->imageName, "seam_target.exe")) << child->imageName;
    for (const std::uint32_t thread : target_->threadIds)
        EXPECT_NE(std::find(child->threadIds.begin(), child->threadIds.end(), thread), child->threadIds.end())
            << "thread " << thread;

    const auto self = find(system_.CurrentProcessId());
    ASSERT_NE(self, snapshot.processes.end());
    EXPECT_NE(std::find(self->threadIds.begin(), self->threadIds.end(), system_.CurrentThreadId()),
              self->threadIds.end());
}

TEST_F(Win32ProcessTest, ToolhelpSnapshotsSeeTheChildItsThreadsAndModules) {
    const auto ids = system_.ProcessIdSnapshot();
    ASSERT_TRUE(ids.has_value());
    EXPECT_NE(std::find(ids->begin(), ids->end(), target_->process.Id()), ids->end());
    EXPECT_NE(std::find(ids->begin(), ids->end(), system_.CurrentProcessId()), ids->end());

    const auto threads = system_.ThreadSnapshot();
    ASSERT_TRUE(threads.has_value());
    for (const std::uint32_t thread : target_->threadIds) {
        const auto entry = std::find_if(threads->begin(), threads->end(),
                                        [thread](const ThreadEntry& e) { return e.threadId == thread; });
        ASSERT_NE(entry, threads->end()) << "thread " << thread;
        EXPECT_EQ(entry->ownerProcessId, target_->process.Id());
    }

    const auto modules = system_.ModuleSnapshot(target_->process.Id());
    ASSERT_TRUE(modules.has_value());
    const auto named = [&](std::string_view name) {
        return std::find_if(modules->begin(), modules->end(),
                            [name](const ModuleEntry& m) { return EndsWithNoCase(m.name, name); });
    };
    const auto kernel32 = named("kernel32.dll");
    ASSERT_NE(kernel32, modules->end());
    EXPECT_TRUE(EndsWithNoCase(kernel32->path, "\\kernel32.dll")) << kernel32->path;
    EXPECT_NE(kernel32->base, 0u);
    EXPECT_GT(kernel32->size, 0u);
    const auto main = named("seam_target.exe");
    ASSERT_NE(main, modules->end());
    EXPECT_EQ(main->base, target_->image);
}

TEST_F(Win32ProcessTest, IdsThatNameNothingOpenNothing) {
    EXPECT_EQ(system_.OpenProcess(kNoSuchId, access::kProcessQueryInformation), nullptr);
    EXPECT_EQ(system_.OpenThread(kNoSuchId, access::kThreadSuspendResume), nullptr);
    EXPECT_FALSE(system_.ModuleSnapshot(kNoSuchId).has_value());
}

TEST_F(Win32ProcessTest, QueryDescribesTheRegionAroundAnAddress) {
    const auto process = OpenChild();
    ASSERT_NE(process, nullptr);
    const auto region = process->Query(target_->readOnlyPage + 0x123);
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(region->base, target_->readOnlyPage);
    EXPECT_EQ(region->allocationBase, target_->readOnlyPage);
    EXPECT_EQ(region->allocationProtect, memory::kReadWrite);
    EXPECT_EQ(region->size, kPageSize);
    EXPECT_EQ(region->state, memory::kCommit);
    EXPECT_EQ(region->protect, memory::kReadOnly);
    EXPECT_EQ(region->type, memory::kPrivate);

    const auto image = process->Query(target_->image);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->type, memory::kImage);

    // Far beyond any user address space.
    EXPECT_FALSE(process->Query(0xFFFFFFFFFFFF0000ull).has_value());
}

TEST_F(Win32ProcessTest, ReadCopiesAWholeRangeOrNothing) {
    const auto process = OpenChild();
    ASSERT_NE(process, nullptr);
    std::array<std::uint8_t, 16> bytes{};
    ASSERT_TRUE(process->Read(target_->readOnlyPage + 0x40, bytes));
    for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0x40 + i);

    std::array<std::uint8_t, 16> across{};
    EXPECT_FALSE(process->Read(0, across));
    // The page is alone in its allocation granule, so the range runs into free
    // memory. Wine reads zeros there (tests/WINE-NOTES.md).
    if (!RunningUnderWine()) {
        EXPECT_FALSE(process->Read(target_->readOnlyPage + kPageSize - 8, across));
    }
}

TEST_F(Win32ProcessTest, NativeWriteIntoAReadOnlyPageUnderATemporaryProtection) {
    const auto process = OpenChild();
    ASSERT_NE(process, nullptr);
    const std::uint64_t address = target_->readOnlyPage + 0x201;
    const std::array<std::uint8_t, 5> patch{0xE9, 0x11, 0x22, 0x33, 0x44};

    std::uint32_t old = 0;
    ASSERT_TRUE(NtSuccess(process->NativeProtect(address, patch.size(), memory::kExecuteReadWrite, old)));
    EXPECT_EQ(old, memory::kReadOnly);
    std::uint64_t written = 0;
    ASSERT_TRUE(NtSuccess(process->NativeWrite(address, patch, written)));
    EXPECT_EQ(written, patch.size());
    std::uint32_t restoredFrom = 0;
    ASSERT_TRUE(NtSuccess(process->NativeProtect(address, patch.size(), old, restoredFrom)));
    EXPECT_EQ(restoredFrom, memory::kExecuteReadWrite);

    std::array<std::uint8_t, 7> after{};
    ASSERT_TRUE(process->Read(address - 1, after));
    EXPECT_EQ(after, (std::array<std::uint8_t, 7>{0x00, 0xE9, 0x11, 0x22, 0x33, 0x44, 0x06}));
    const auto region = process->Query(address);
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(region->protect, memory::kReadOnly);
    EXPECT_EQ(region->size, kPageSize) << "the protection change split the page's region";
}

TEST_F(Win32ProcessTest, ProtectAnswersThePreviousProtection) {
    const auto process = OpenChild();
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->Protect(target_->readOnlyPage, kPageSize, memory::kReadWrite), memory::kReadOnly);
    EXPECT_EQ(process->Protect(target_->readOnlyPage, kPageSize, memory::kReadOnly), memory::kReadWrite);
}

TEST_F(Win32ProcessTest, FailedNativeCallsLeaveTheirOutputsAlone) {
    const auto process = OpenChild();
    ASSERT_NE(process, nullptr);
    // The rest of the page's allocation granule is free.
    const std::uint64_t unmapped = target_->readOnlyPage + 4 * kPageSize;
    std::uint32_t old = 0xDEAD;
    EXPECT_FALSE(NtSuccess(process->NativeProtect(unmapped, 1, memory::kReadWrite, old)));
    EXPECT_EQ(old, 0xDEADu);
    EXPECT_FALSE(process->Protect(unmapped, 1, memory::kReadWrite).has_value());
}

TEST_F(Win32ProcessTest, MappedFileNamesNameTheDataFileAndTheImage) {
    const auto process = OpenChild();
    ASSERT_NE(process, nullptr);
    // Windows answers in device form, Wine in \??\ form: both begin with a backslash.
    const auto data = process->MappedFileName(target_->dataView);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->front(), '\\') << *data;
    EXPECT_TRUE(EndsWithNoCase(*data, "\\" + target_->dataFileName)) << *data;

    const auto image = process->MappedFileName(target_->image + 0x10);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->front(), '\\') << *image;
    EXPECT_TRUE(EndsWithNoCase(*image, "\\seam_target.exe")) << *image;

    EXPECT_FALSE(process->MappedFileName(target_->readOnlyPage).has_value());
}

TEST_F(Win32ProcessTest, ImageFileNameIsTheChildsProgram) {
    const auto process = OpenChild();
    ASSERT_NE(process, nullptr);
    const auto name = process->ImageFileName();
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->front(), '\\') << *name;
    EXPECT_TRUE(EndsWithNoCase(*name, "\\seam_target.exe")) << *name;
}

TEST_F(Win32ProcessTest, ChildOfTheSameBuildHasTheSameWow64State) {
    const auto process = OpenChild();
    ASSERT_NE(process, nullptr);
    const auto own = system_.IsCurrentProcessWow64();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(process->IsWow64(), own);
#if defined(_WIN64)
    EXPECT_FALSE(*own);
#endif
}

// The first module of the loader's load-order list is the program itself.
TEST_F(Win32ProcessTest, LoaderDataLeadsToTheChildsOwnImage) {
    const auto process = OpenChild();
    ASSERT_NE(process, nullptr);
    const auto loaderData = process->LoaderDataAddress();
    ASSERT_TRUE(loaderData.has_value());
    ASSERT_NE(*loaderData, 0u);

    constexpr bool k64 = sizeof(void*) == 8;
    constexpr std::uint64_t kLoadOrderListOffset = k64 ? 0x10 : 0x0C;
    constexpr std::uint64_t kDllBaseOffset = k64 ? 0x30 : 0x18;
    const auto readPointer = [&](std::uint64_t address) -> std::optional<std::uint64_t> {
        std::uintptr_t value = 0;
        if (!process->Read(address, {reinterpret_cast<std::uint8_t*>(&value), sizeof(value)})) return std::nullopt;
        return value;
    };
    const auto first = readPointer(*loaderData + kLoadOrderListOffset);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(readPointer(*first + kDllBaseOffset), target_->image);
}

TEST_F(Win32ProcessTest, ThreadSuspendsResumesAndKeepsDebugRegisters) {
    const auto thread = system_.OpenThread(
        target_->threadIds[1], access::kThreadSuspendResume | access::kThreadGetContext | access::kThreadSetContext);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(thread->Suspend());

    DebugRegisters set;
    for (std::uint64_t i = 0; i < 4; ++i) set.dr[i] = target_->readOnlyPage + 8 * i;
    set.dr7 = 0x000D0005;  // 4-byte write watch on Dr0, execution break on Dr1
    EXPECT_TRUE(thread->SetDebugRegisters(ThreadContextKind::Native, set));
    const auto read = thread->GetDebugRegisters(ThreadContextKind::Native);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::vector<std::uint64_t>(std::begin(read->dr), std::end(read->dr)),
              std::vector<std::uint64_t>(std::begin(set.dr), std::end(set.dr)));
    EXPECT_EQ(read->dr7, set.dr7);

    EXPECT_TRUE(thread->SetDebugRegisters(ThreadContextKind::Native, DebugRegisters{}));
    const auto cleared = thread->GetDebugRegisters(ThreadContextKind::Native);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->dr7, 0u);
    EXPECT_EQ(cleared->dr[0], 0u);
    EXPECT_TRUE(thread->Resume());
}

TEST_F(Win32ProcessTest, ThreadOpenedWithoutContextRightsCannotReadRegisters) {
    const auto thread = system_.OpenThread(target_->threadIds[1], access::kThreadSuspendResume);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(thread->GetDebugRegisters(ThreadContextKind::Native).has_value());
    EXPECT_FALSE(thread->SetDebugRegisters(ThreadContextKind::Native, DebugRegisters{}));
}

}  // namespace
}  // namespace corvalent::testing
