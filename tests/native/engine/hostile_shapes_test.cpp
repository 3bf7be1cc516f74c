// Shapes of a crafted image that cost descriptors times slots, or objects
// times vtable slots, when walked naively: the scan stops at its limits, says
// so, and still ends.
#include "discovery/vtables.h"
#include "native/engine/engine_fixture.h"
#include "support/pe_builder.h"

namespace corvalent {
namespace {

using testing::PeBuilder;

constexpr std::uint64_t kPreferredBase = 0x10000000;
constexpr std::uint32_t kSectionRead = 0x40000000;
constexpr std::uint32_t kCode = pe::kSectionCode | pe::kSectionExecute | kSectionRead;
constexpr std::uint32_t kData = kSectionRead | pe::kSectionWrite | 0x40;  // initialised data
constexpr std::uint32_t kReadOnly = kSectionRead | 0x40;

class HostileShapeTest : public testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        LoadProcess(false, {"kernel32.dll"});
    }

    TModule& Load(const std::vector<std::uint8_t>& file) {
        loader_->LoadFile("C:\\apps\\hostile.dll", file);
        loader_->BindAll();
        RefreshModules();
        return ModuleNamed("hostile.dll");
    }

    std::size_t LinesContaining(const std::string& part) const {
        std::size_t count = 0;
        for (const auto& line : log_.Lines()) count += line.text.find(part) != std::string::npos ? 1 : 0;
        return count;
    }
};

// Thousands of descriptors naming one shared table of thousands of slots.
TEST_F(HostileShapeTest, ImportDescriptorsSharingOneTableAreWalkedWithinTheImage) {
    constexpr std::uint32_t kSlots = 8000;
    constexpr std::uint32_t kDescriptors = 5000;
    PeBuilder builder(false, kPreferredBase);
    const std::uint32_t dataRva = builder.NextRva();
    // [hint/name][library name][lookup table][address table][descriptors]
    std::vector<std::uint8_t> data;
    const std::string function = "GetTickCount";
    PeBuilder::Put<std::uint16_t>(data, 0, 0);
    for (std::size_t i = 0; i < function.size(); ++i) PeBuilder::Put<char>(data, 2 + i, function[i]);
    const std::uint32_t libraryRva = dataRva + 0x20;
    const std::string library = "kernel32.dll";
    for (std::size_t i = 0; i < library.size(); ++i) PeBuilder::Put<char>(data, 0x20 + i, library[i]);
    const std::uint32_t lookupOffset = 0x40;
    const std::uint32_t slotsOffset = lookupOffset + 4 * (kSlots + 1);
    const std::uint32_t descriptorsOffset = slotsOffset + 4 * (kSlots + 1);
    for (std::uint32_t i = 0; i < kSlots; ++i) {
        PeBuilder::Put<std::uint32_t>(data, lookupOffset + 4 * i, dataRva);
        PeBuilder::Put<std::uint32_t>(data, slotsOffset + 4 * i, dataRva);
    }
    PeBuilder::Put<std::uint32_t>(data, slotsOffset + 4 * kSlots, 0);
    for (std::uint32_t i = 0; i < kDescriptors; ++i) {
        pe::ImportDescriptor descriptor{};
        descriptor.OriginalFirstThunk = dataRva + lookupOffset;
        descriptor.Name = libraryRva;
        descriptor.FirstThunk = dataRva + slotsOffset;
        PeBuilder::Put(data, descriptorsOffset + sizeof descriptor * i, descriptor);
    }
    PeBuilder::Put(data, descriptorsOffset + sizeof(pe::ImportDescriptor) * kDescriptors, pe::ImportDescriptor{});
    builder.AddSection(".idata", std::move(data), kData);
    builder.SetDirectory(pe::kImportDirectory, dataRva + descriptorsOffset, sizeof(pe::ImportDescriptor));
    Load(builder.Build());

    const THookList& hooks = Scan(ScanSwitches{.IAT = true});
    EXPECT_EQ(hooks.Count(), 0u) << Describe(hooks);
    EXPECT_EQ(LinesContaining("Import tables of hostile.dll cut after "), 1u);
}

// Twenty thousand global objects whose vtables all lead into one run of
// relocated slots longer than any class's table.
TEST_F(HostileShapeTest, ObjectsSharingOneLongRunOfSlotsAreTracedWithinLimits) {
    constexpr std::uint32_t kObjects = 20000;
    constexpr std::uint32_t kRunSlots = 0x1800;
    constexpr std::uint32_t kSequence = 10;  // mov eax, [global] / mov ecx, [eax] / call [ecx+4]
    PeBuilder builder(false, kPreferredBase);
    std::vector<std::uint32_t> relocated;

    const std::uint32_t codeRva = builder.NextRva();
    const std::uint32_t codeSize = kObjects * kSequence + 0x20;
    const std::uint32_t dataRva = codeRva + PeBuilder::Align(codeSize);
    const std::uint32_t objectsRva = dataRva + 4 * kObjects;
    const std::uint32_t runRva = dataRva + PeBuilder::Align(8 * kObjects);
    std::vector<std::uint8_t> code(codeSize, 0xCC);
    std::vector<std::uint8_t> data;
    for (std::uint32_t i = 0; i < kObjects; ++i) {
        const std::uint32_t at = i * kSequence;
        code[at] = 0xA1;
        PeBuilder::Put<std::uint32_t>(code, at + 1, static_cast<std::uint32_t>(kPreferredBase) + dataRva + 4 * i);
        const std::uint8_t rest[] = {0x8B, 0x08, 0xFF, 0x51, 0x04};
        std::copy(std::begin(rest), std::end(rest), code.begin() + at + 5);
        relocated.push_back(codeRva + at + 1);
        PeBuilder::Put<std::uint32_t>(data, 4 * i, static_cast<std::uint32_t>(kPreferredBase) + objectsRva + 4 * i);
        relocated.push_back(dataRva + 4 * i);
        PeBuilder::Put<std::uint32_t>(data, objectsRva - dataRva + 4 * i, static_cast<std::uint32_t>(kPreferredBase) + runRva);
        relocated.push_back(objectsRva + 4 * i);
    }
    std::vector<std::uint8_t> run;
    for (std::uint32_t slot = 0; slot < kRunSlots; ++slot) {
        PeBuilder::Put<std::uint32_t>(run, 4 * slot, static_cast<std::uint32_t>(kPreferredBase) + codeRva);
        relocated.push_back(runRva + 4 * slot);
    }
    builder.AddSection(".text", std::move(code), kCode);
    builder.AddSection(".data", std::move(data), kData);
    ASSERT_EQ(builder.AddSection(".rdata", std::move(run), kReadOnly), runRva);
    const std::vector<std::uint8_t> relocations = testing::BuildRelocationSection(relocated);
    const auto relocationsSize = static_cast<std::uint32_t>(relocations.size());
    builder.SetDirectory(pe::kBaseRelocationDirectory, builder.AddSection(".reloc", relocations, kReadOnly),
                         relocationsSize);
    TModule& module = Load(builder.Build());

    const THookList& hooks = Scan(ScanSwitches{.VTables = true});
    EXPECT_EQ(hooks.Count(), 0u) << Describe(hooks);
    ASSERT_TRUE(module.VTables);
    const std::size_t tables = module.VTables->Count();
    EXPECT_GT(tables, 1u);
    EXPECT_LT(tables, std::size_t{kObjects});
    EXPECT_EQ(module.VTables->Items(0).Methods.size(), 0x1000u);  // one table stops at its own limit
    EXPECT_EQ(module.VTables->WalkedSlots(), 0x100000u);
    EXPECT_EQ(LinesContaining("cut at 4096 slots"), tables);
    EXPECT_EQ(LinesContaining("VTable tracing of hostile.dll stopped after 1048576 slots"), 1u);
}

}  // namespace
}  // namespace corvalent
