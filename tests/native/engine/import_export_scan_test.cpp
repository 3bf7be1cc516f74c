// Import and export address table redirections.
#include <algorithm>
#include <cstring>
#include <set>

#include "engine/unhook.h"
#include "native/engine/engine_fixture.h"
#include "support/api_set_builder.h"
#include "support/pe_builder.h"
#include "engine/loader_slots.h"
#include "pe/export_table.h"
#include "pe/image_layout.h"
#include "pe/relocations.h"
#include "pe/import_table.h"

namespace corvalent {
namespace {

constexpr char kFixturePath[] = "C:\\apps\\scan_fixture32.dll";

std::vector<std::uint8_t> FixtureFile() { return testing::ReadHostFile(std::string(CORVALENT_PE_FIXTURE_DIR) + "/scan_fixture32.dll"); }

class ImportScanTest : public testing::EngineTest {
protected:
    // The fixture (importing GetTickCount and Sleep from kernel32), with its file changed first.
    void LoadWith(const std::function<void(std::vector<std::uint8_t>&)>& change = {}, bool bindsGetTickCount = true) {
        auto file = FixtureFile();
        if (change) change(file);
        LoadProcess(false, {"kernel32.dll", "user32.dll", "msvcrt.dll"});
        fixtureBase_ = loader_->LoadFile(kFixturePath, file);
        loader_->BindAll();
        RefreshModules();
        const auto image = *pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
        for (const auto& imported : pe::ReadImports(image))
            for (const auto& function : imported.functions) slots_.push_back(fixtureBase_ + function.addressSlotRva);
        ASSERT_EQ(slots_.size(), 2u);  // GetTickCount, Sleep
        tick_ = Export("kernel32.dll", "GetTickCount");
        if (bindsGetTickCount) {
            ASSERT_EQ(sim_->Read<std::uint32_t>(slots_[0]), tick_);
        }
    }

    const THookList& ScanImportsOnly() { return Scan({false, true, false, false, false, false}); }

    // Rewrites the fixture file's import descriptor of kernel32 and its thunks.
    static void ChangeImports(std::vector<std::uint8_t>& file,
                              const std::function<void(pe::ImportDescriptor&, std::uint64_t lookupOffset,
                                                       std::uint64_t addressOffset)>& change) {
        const auto image = *pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
        const std::uint32_t directory = image.Directory(pe::kImportDirectory).VirtualAddress;
        const std::uint64_t descriptorOffset = *image.RvaToOffset(directory, sizeof(pe::ImportDescriptor));
        pe::ImportDescriptor descriptor = *pe::ByteView(file).Read<pe::ImportDescriptor>(descriptorOffset);
        const std::uint64_t lookup = *image.RvaToOffset(descriptor.OriginalFirstThunk, 8);
        const std::uint64_t address = *image.RvaToOffset(descriptor.FirstThunk, 8);
        change(descriptor, lookup, address);
        testing::PeBuilder::Put(file, descriptorOffset, descriptor);
    }

    std::uint64_t fixtureBase_ = 0;
    std::vector<std::uint64_t> slots_;
    std::uint64_t tick_ = 0;
};

TEST_F(ImportScanTest, RedirectedImportsByWhereTheyLead) {
    LoadWith();
    ASSERT_EQ(ScanImportsOnly().Count(), 0u) << Describe(*process_.Hooks);

    const std::uint64_t sameModule = Export("kernel32.dll", "GetCurrentProcessId");
    const std::uint64_t otherModule = Export("user32.dll", "GetDesktopWindow");
    sim_->AddRegion({.base = 0x00900000, .size = 0x1000, .protect = memory::kExecuteReadWrite});
    const std::uint64_t kernel32 = ModuleNamed("kernel32.dll").Base;
    struct Case {
        std::string name;
        std::uint64_t destination;
        bool homonymous;
        std::string type;   // with TreatHomonymous on
        std::string info;
    };
    const std::vector<Case> cases = {
        {"another function of the exporter", sameModule, true, "IAT - Local (Hidden)[homonymous]",
         Format("0x%x -> 0x%x [kernel32.dll]", tick_, sameModule)},
        {"another module", otherModule, false, "IAT - Intermodular", Format("0x%x -> 0x%x [user32.dll]", tick_, otherModule)},
        {"a private allocation", 0x00900010, false, "IAT - Intermodular",
         Format("0x%x -> 0x%x (unknown_allocated_page)", tick_, 0x00900010)},
    };
    for (const Case& c : cases) {
        for (const bool treatHomonymous : {false, true}) {
            SCOPED_TRACE(c.name + (treatHomonymous ? " (homonymous on)" : ""));
            TreatHomonymous = treatHomonymous;
            Poke<std::uint32_t>(slots_[0], static_cast<std::uint32_t>(c.destination));
            const THookList& hooks = ScanImportsOnly();
            if (c.homonymous && !treatHomonymous) {
                EXPECT_EQ(hooks.Count(), 0u) << Describe(hooks);
                continue;
            }
            ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
            const THook& hook = hooks.Items(0);
            EXPECT_EQ(hook.Kind, hkIAT);
            EXPECT_EQ(hook.Module->Base, fixtureBase_);
            EXPECT_EQ(hook.Rva, tick_ - kernel32);
            EXPECT_EQ(hook.Address, tick_);
            EXPECT_EQ(hook.Destination, c.destination);
            EXPECT_EQ(hook.Size, 4u);
            EXPECT_EQ(hook.RestoreAddress, slots_[0]);
            EXPECT_EQ(hook.RestoreData, tick_);
            EXPECT_EQ(hook.TypeText, c.type);
            EXPECT_EQ(hook.InfoText, c.info);
            EXPECT_EQ(hook.ObjectText, "[1234]demo.exe!scan_fixture32.dll->IMPORTS(KERNEL32.dll)-> GetTickCount");
        }
    }
}

TEST_F(ImportScanTest, ASecondImageOfTheSameNameIsHomonymous) {
    LoadWith();
    const std::uint64_t second = loader_->LoadFile("C:\\other\\kernel32.dll", *system_.ReadWholeFile(ModuleNamed("kernel32.dll").Path));
    loader_->BindAll();
    RefreshModules();
    Poke<std::uint32_t>(slots_[0], static_cast<std::uint32_t>(second + (tick_ - ModuleNamed("kernel32.dll").Base)));
    EXPECT_EQ(ScanImportsOnly().Count(), 0u);
    TreatHomonymous = true;
    const THookList& hooks = ScanImportsOnly();
    ASSERT_EQ(hooks.Count(), 1u);
    EXPECT_EQ(hooks.Items(0).TypeText, "IAT - Intermodular[homonymous]");
}

TEST_F(ImportScanTest, AZeroEntryEndsTheWalk) {
    LoadWith();
    Poke<std::uint32_t>(slots_[0], 0);
    Poke<std::uint32_t>(slots_[1], static_cast<std::uint32_t>(Export("user32.dll", "GetDesktopWindow")));
    EXPECT_EQ(ScanImportsOnly().Count(), 0u);
}

TEST_F(ImportScanTest, BoundImportsTakeTheirNamesFromTheLookupTable) {
    LoadWith([](std::vector<std::uint8_t>& file) {
        ChangeImports(file, [&](pe::ImportDescriptor& descriptor, std::uint64_t, std::uint64_t address) {
            descriptor.TimeDateStamp = pe::kBoundImportStamp;
            testing::PeBuilder::Put<std::uint32_t>(file, address, 0x7B0268C0);  // addresses bound ahead of time
            testing::PeBuilder::Put<std::uint32_t>(file, address + 4, 0x7B0268D0);
        });
    });
    EXPECT_EQ(ScanImportsOnly().Count(), 0u) << Describe(*process_.Hooks);
    Poke<std::uint32_t>(slots_[1], static_cast<std::uint32_t>(Export("user32.dll", "GetDesktopWindow")));
    const THookList& hooks = ScanImportsOnly();
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    EXPECT_EQ(hooks.Items(0).ObjectText, "[1234]demo.exe!scan_fixture32.dll->IMPORTS(KERNEL32.dll)-> Sleep");
}

TEST_F(ImportScanTest, ImportsByOrdinal) {
    // The ordinal of GetTickCount in Wine's kernel32.
    const auto kernel32File = testing::ReadHostFile(testing::WinePeFile(false, "kernel32.dll"));
    const auto table = *pe::ExportTable::Read(*pe::PeImage::Parse(pe::ByteView(kernel32File), pe::Layout::File));
    const std::uint32_t ordinal = table.OrdinalBase() + *table.FunctionIndexOfName("GetTickCount");
    LoadWith([&](std::vector<std::uint8_t>& file) {
        ChangeImports(file, [&](pe::ImportDescriptor&, std::uint64_t lookup, std::uint64_t address) {
            testing::PeBuilder::Put<std::uint32_t>(file, lookup, 0x80000000u | ordinal);
            testing::PeBuilder::Put<std::uint32_t>(file, address, 0x80000000u | ordinal);
        });
    });
    EXPECT_EQ(ScanImportsOnly().Count(), 0u) << Describe(*process_.Hooks);
    Poke<std::uint32_t>(slots_[0], static_cast<std::uint32_t>(Export("user32.dll", "GetDesktopWindow")));
    const THookList& hooks = ScanImportsOnly();
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    EXPECT_EQ(hooks.Items(0).ObjectText,
              Format("[1234]demo.exe!scan_fixture32.dll->IMPORTS(KERNEL32.dll)-> func(ORD 0x%.4x)", ordinal));
}

TEST_F(ImportScanTest, AnOrdinalTheExporterLacksExpectsNothing) {
    LoadWith([](std::vector<std::uint8_t>& file) {
        ChangeImports(file, [&](pe::ImportDescriptor&, std::uint64_t lookup, std::uint64_t address) {
            testing::PeBuilder::Put<std::uint32_t>(file, lookup, 0x8000FFF0u);
            testing::PeBuilder::Put<std::uint32_t>(file, address, 0x8000FFF0u);
        });
    }, false);
    Poke<std::uint32_t>(slots_[0], static_cast<std::uint32_t>(Export("user32.dll", "GetDesktopWindow")));
    EXPECT_EQ(ScanImportsOnly().Count(), 0u) << Describe(*process_.Hooks);
}

// Contract imports are bound by the system's API set map, never by the map
// the process's environment block points to: a hook can point it at a
// private copy that binds a contract to a proxy, or at a map of a schema no
// scanner reads. A differing map is a finding, one that cannot be read a gap.
TEST_F(ImportScanTest, ContractsAreBoundByTheSystemsApiSetMapWhateverTheProcessSays) {
    static constexpr char kContract[] = "api-ms-win-core-sysinfo-l1-2-0.dll";
    LoadWith([](std::vector<std::uint8_t>& file) {
        ChangeImports(file, [&](pe::ImportDescriptor& descriptor, std::uint64_t, std::uint64_t) {
            // The DOS stub lies in the headers, mapped at its file offset.
            constexpr std::uint32_t kNameRva = 0x40;
            std::memcpy(file.data() + kNameRva, kContract, sizeof kContract);
            descriptor.Name = kNameRva;
        });
    }, false);
    // What the loader binds through the contract to kernel32; and a proxy exporting the same functions.
    Poke<std::uint32_t>(slots_[0], static_cast<std::uint32_t>(tick_));
    Poke<std::uint32_t>(slots_[1], static_cast<std::uint32_t>(Export("kernel32.dll", "Sleep")));
    const std::uint64_t kernel32 = ModuleNamed("kernel32.dll").Base;
    const std::uint64_t proxy = loader_->LoadFile("C:\\apps\\proxy.dll", *system_.ReadWholeFile(ModuleNamed("kernel32.dll").Path));
    RefreshModules();
    const std::uint64_t proxiedTick = proxy + (tick_ - kernel32);
    const std::vector<testing::ApiSetContract> systemContracts = {{"api-ms-win-core-sysinfo-l1-2-0", {{"", "kernel32.dll"}}}};
    testing::PlaceApiSetMap(system_.AddProcess(system_.selfPid, "corvalent.exe"), 0x00300000,
                            testing::BuildApiSetMap(systemContracts));
    testing::SimRegion& region = testing::PlaceApiSetMap(*sim_, 0x00400000, testing::BuildApiSetMap(systemContracts));
    EXPECT_EQ(ScanImportsOnly().Count(), 0u) << Describe(*process_.Hooks);

    const struct {
        std::string name;
        std::vector<std::uint8_t> map;  // empty: the environment block gives none
        std::string info;
    } cases[] = {
        {"a private copy binding the contract to a proxy",
         testing::BuildApiSetMap({{"api-ms-win-core-sysinfo-l1-2-0", {{"", "proxy.dll"}}}}),
         "API-MS-WIN-CORE-SYSINFO-L1-2: PROXY.DLL, the system's map: KERNEL32.DLL"},
        {"a map of schema 5", testing::BuildApiSetMap(systemContracts, 5), "a map of schema 5, the system's is of schema 6"},
        {"no map at all", {}, "the process environment block gives no map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(region.bytes.begin(), region.bytes.end(), std::uint8_t{0});
        std::copy(c.map.begin(), c.map.end(), region.bytes.begin());
        sim_->apiSetMap = c.map.empty() ? 0 : region.base;
        Poke<std::uint32_t>(slots_[0], static_cast<std::uint32_t>(proxiedTick));  // bound as the forged map says
        const THookList& hooks = ScanImportsOnly();
        ASSERT_EQ(hooks.Count(), 2u) << Describe(hooks);
        const THook& map = hooks.Items(0);
        EXPECT_EQ(map.Kind, hkApiSetMap);
        EXPECT_EQ(map.TypeText, "API set map redirected");
        EXPECT_EQ(map.ObjectText, "[1234]demo.exe!PEB->ApiSetMap");
        EXPECT_EQ(map.InfoText, c.info);
        EXPECT_FALSE(UnhookFinding(map, system_));
        EXPECT_TRUE(IsRefusedUnhook(map));
        const THook& slot = hooks.Items(1);
        EXPECT_EQ(slot.Kind, hkIAT);
        EXPECT_EQ(slot.RestoreData, tick_);
        EXPECT_EQ(slot.Destination, proxiedTick);
        EXPECT_EQ(slot.ObjectText, std::string("[1234]demo.exe!scan_fixture32.dll->IMPORTS(") + kContract + ")-> GetTickCount");
        EXPECT_TRUE(process_.Coverage.Empty());
    }

    // A map that cannot be read is a gap, its guard left armed; the slots are still judged.
    const std::vector<std::uint8_t> systemMap = testing::BuildApiSetMap(systemContracts);
    std::copy(systemMap.begin(), systemMap.end(), region.bytes.begin());
    sim_->apiSetMap = region.base;
    region.protect |= memory::kGuard;
    const THookList& guarded = ScanImportsOnly();
    ASSERT_EQ(guarded.Count(), 1u) << Describe(guarded);
    EXPECT_EQ(guarded.Items(0).Kind, hkIAT);
    ASSERT_EQ(process_.Coverage.Count(), 1u);
    EXPECT_EQ(process_.Coverage.Items(0).Reason, grApiSetMapUnread);
    EXPECT_EQ(sim_->guardsConsumed, 0);

    // Without a map of the system's, contract imports are not judged, and the scan says so.
    system_.processes.erase(system_.selfPid);
    EXPECT_EQ(ScanImportsOnly().Count(), 0u) << Describe(*process_.Hooks);
    ASSERT_EQ(process_.Coverage.Count(), 1u);
    EXPECT_EQ(process_.Coverage.Items(0).Reason, grApiSetMapRefused);
    EXPECT_EQ(process_.Coverage.Items(0).Module, &ModuleNamed("scan_fixture32.dll"));
}

// Nothing needs the import descriptors after load: a hook may blank the
// library name or zero the whole descriptor so that a scan skips its slots.
// The slots are judged from the clean image's descriptors, and the change is
// a finding of its own, undone with the clean bytes.
TEST_F(ImportScanTest, ABlankedOrZeroedDescriptorHidesNoSlot) {
    LoadWith();
    const auto image = *pe::PeImage::Parse(pe::ByteView(FixtureFile()), pe::Layout::File);
    const std::uint64_t descriptorAt = fixtureBase_ + image.Directory(pe::kImportDirectory).VirtualAddress;
    const pe::ImportDescriptor descriptor = sim_->Read<pe::ImportDescriptor>(descriptorAt);
    const std::uint64_t nameAt = fixtureBase_ + descriptor.Name;
    const std::uint64_t remote = Export("user32.dll", "GetDesktopWindow");
    const struct {
        std::string name;
        std::uint64_t at;
        std::vector<std::uint8_t> forged;
        std::string type;
        std::string info;
    } cases[] = {
        {"name blanked", nameAt, {0}, "IAT - Library Name Changed", "\"KERNEL32.dll\" -> \"\""},
        {"descriptor zeroed", descriptorAt, std::vector<std::uint8_t>(sizeof(pe::ImportDescriptor), 0),
         "IAT - Import Descriptor Changed",
         Format("OriginalFirstThunk 0x%x -> 0x0, Name 0x%x -> 0x0, FirstThunk 0x%x -> 0x0", descriptor.OriginalFirstThunk,
                descriptor.Name, descriptor.FirstThunk)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> clean(c.forged.size());
        sim_->ReadBytes(c.at, clean);
        Patch(c.at, c.forged);
        Poke<std::uint32_t>(slots_[0], static_cast<std::uint32_t>(remote));
        const THookList& hooks = ScanImportsOnly();
        ASSERT_EQ(hooks.Count(), 2u) << Describe(hooks);
        const THook& changed = hooks.Items(0);
        EXPECT_EQ(changed.Kind, hkImportDescriptor);
        EXPECT_EQ(changed.TypeText, c.type);
        EXPECT_EQ(changed.InfoText, c.info);
        EXPECT_EQ(changed.Address, c.at);
        EXPECT_EQ(changed.ObjectText, "[1234]demo.exe!scan_fixture32.dll->IMPORTS(KERNEL32.dll)->DESCRIPTOR");
        const THook& slot = hooks.Items(1);
        EXPECT_EQ(slot.Kind, hkIAT);
        EXPECT_EQ(slot.Destination, remote);
        EXPECT_EQ(slot.ObjectText, "[1234]demo.exe!scan_fixture32.dll->IMPORTS(KERNEL32.dll)-> GetTickCount");

        for (const auto& hook : hooks) ASSERT_TRUE(UnhookFinding(*hook, system_)) << hook->TypeText;
        std::vector<std::uint8_t> now(clean.size());
        sim_->ReadBytes(c.at, now);
        EXPECT_EQ(now, clean);
        EXPECT_EQ(ScanImportsOnly().Count(), 0u) << Describe(*process_.Hooks);
    }
}

// Wine's builtin programs list no delay-load directory: their descriptors are
// reached only through the thunks the slots start at. Both bitnesses.
class WineDelayImportTest : public testing::EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WineDelayImportTest, DescriptorsOnlyTheThunksNameAreFoundAndJudged) {
    const bool is64 = GetParam();
    LoadProcess(is64, {"explorer.exe"});
    TModule& explorer = ModuleNamed("explorer.exe");
    const auto file = testing::ReadHostFile(testing::WinePeFile(is64, "explorer.exe"));
    auto image = *pe::LayOutAsImage(pe::ByteView(file));
    const auto headers = *pe::PeImage::Parse(pe::ByteView(image), pe::Layout::Image);
    ASSERT_EQ(headers.Directory(pe::kDelayImportDirectory).VirtualAddress, 0u);
    pe::TRelocList relocations;
    pe::RelocateCleanImage(pe::MutableByteView(image), headers, explorer.Base, relocations);
    explorer.Relocations = &relocations;
    const auto delayed = DelayImportsOf(headers, explorer);
    explorer.Relocations = nullptr;
    ASSERT_GE(delayed.size(), 2u);  // ole32, shell32 and more
    ASSERT_FALSE(delayed[0].functions.empty());
    const pe::DelayImportedFunction& function = delayed[0].functions[0];

    const ScanSwitches importsOnly{false, true, false, false, false, false};
    EXPECT_EQ(Scan(importsOnly).Count(), 0u) << Describe(*process_.Hooks);  // every slot holds its thunk
    const std::uint64_t slot = explorer.Base + function.slotRva;
    const std::uint64_t elsewhere = Export("kernel32.dll", "GetTickCount");
    if (is64) {
        Poke<std::uint64_t>(slot, elsewhere);
    } else {
        Poke<std::uint32_t>(slot, static_cast<std::uint32_t>(elsewhere));
    }
    const THookList& hooks = Scan(importsOnly);
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    EXPECT_EQ(hooks.Items(0).ObjectText, "[1234]demo.exe!explorer.exe->DELAYIMPORTS(" + std::string(delayed[0].library) +
                                             ")-> " + std::string(function.name));
    EXPECT_EQ(hooks.Items(0).Destination, elsewhere);
}

INSTANTIATE_TEST_SUITE_P(BothBitnesses, WineDelayImportTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "PE64" : "PE32"; });

class ExportScanTest : public testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        LoadProcess(false, {"kernel32.dll", "user32.dll"});
        kernel32_ = &ModuleNamed("kernel32.dll");
        file_ = *system_.ReadWholeFile(kernel32_->Path);
        image_ = pe::PeImage::Parse(pe::ByteView(file_), pe::Layout::File);
        directoryRva_ = image_->Directory(pe::kExportDirectory).VirtualAddress;
        directory_ = *image_->ReadRva<pe::ExportDirectory>(directoryRva_);
        const auto table = *pe::ExportTable::Read(*image_);
        tickIndex_ = *table.FunctionIndexOfName("GetTickCount");
        for (std::uint32_t i = 0; i < table.NumberOfNames(); ++i)
            if (table.NameAt(i) == "GetTickCount") tickName_ = i;
        // An index that only an ordinal reaches.
        std::set<std::uint32_t> named;
        for (std::uint32_t i = 0; i < table.NumberOfNames(); ++i) named.insert(*table.FunctionIndexAt(i));
        for (std::uint32_t i = 0; i < table.NumberOfFunctions(); ++i)
            if (!named.count(i) && table.FunctionRvaAt(i).value_or(0) != 0) ordinalOnly_ = i;
        tick_ = Export("kernel32.dll", "GetTickCount");
    }

    const THookList& ScanExportsOnly() { return Scan({false, false, true, false, false, false}); }
    std::uint64_t Slot(std::uint32_t index) const { return kernel32_->Base + directory_.AddressOfFunctions + 4ull * index; }
    std::uint32_t Rva(std::uint64_t address) const { return static_cast<std::uint32_t>(address - kernel32_->Base); }

    TModule* kernel32_ = nullptr;
    std::vector<std::uint8_t> file_;
    std::optional<pe::PeImage> image_;
    std::uint32_t directoryRva_ = 0;
    pe::ExportDirectory directory_{};
    std::uint32_t tickIndex_ = 0;
    std::uint32_t tickName_ = 0;
    std::uint32_t ordinalOnly_ = 0;
    std::uint64_t tick_ = 0;
};

TEST_F(ExportScanTest, RedirectedExportsByWhereTheyLead) {
    ASSERT_EQ(ScanExportsOnly().Count(), 0u) << Describe(*process_.Hooks);
    const std::uint64_t local = Export("kernel32.dll", "GetCurrentProcessId");
    const std::uint64_t remote = Export("user32.dll", "GetDesktopWindow");
    const struct {
        std::string name;
        std::uint64_t destination;
        std::string type;
        std::string region;
    } cases[] = {{"inside the module", local, "EAT - Local (Hidden)", "kernel32.dll"},
                 {"into another module", remote, "EAT - Intermodular", "user32.dll"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Poke<std::uint32_t>(Slot(tickIndex_), Rva(c.destination));  // a lower module wraps around
        const THookList& hooks = ScanExportsOnly();
        ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
        const THook& hook = hooks.Items(0);
        EXPECT_EQ(hook.Kind, hkEAT);
        EXPECT_EQ(hook.Rva, tick_ - kernel32_->Base);
        EXPECT_EQ(hook.Address, tick_);
        EXPECT_EQ(hook.Destination, c.destination);
        EXPECT_EQ(hook.Size, 4u);
        EXPECT_EQ(hook.RestoreAddress, Slot(tickIndex_));
        EXPECT_EQ(hook.RestoreData, tick_ - kernel32_->Base);
        EXPECT_EQ(hook.TypeText, c.type);
        EXPECT_EQ(hook.InfoText, Format("0x%x -> 0x%x [%s]", tick_, c.destination, c.region));
        EXPECT_EQ(hook.ObjectText, "[1234]demo.exe!kernel32.dll->GetTickCount");
    }
    // Zero is no redirection; an export reached only by ordinal is never examined.
    Poke<std::uint32_t>(Slot(tickIndex_), 0);
    Poke<std::uint32_t>(Slot(ordinalOnly_), Rva(remote));
    EXPECT_EQ(ScanExportsOnly().Count(), 0u) << Describe(*process_.Hooks);
}

TEST_F(ExportScanTest, AMovedFunctionTableIsFollowed) {
    // The target copies the function table into its .reloc section, changes one entry and points the directory there.
    const pe::SectionHeader* reloc = nullptr;
    for (const auto& section : image_->Sections())
        if (pe::SectionName(section) == ".reloc") reloc = &section;
    ASSERT_NE(reloc, nullptr);
    ASSERT_GE(reloc->VirtualSize, 4 * directory_.NumberOfFunctions);
    const std::uint64_t moved = kernel32_->Base + reloc->VirtualAddress;
    std::vector<std::uint8_t> table(4 * directory_.NumberOfFunctions);
    sim_->ReadBytes(Slot(0), table);
    Patch(moved, table);
    const std::uint64_t remote = Export("user32.dll", "GetDesktopWindow");
    Poke<std::uint32_t>(moved + 4ull * tickIndex_, Rva(remote));
    Poke<std::uint32_t>(kernel32_->Base + directoryRva_ + 28, reloc->VirtualAddress);  // AddressOfFunctions

    const THookList& hooks = ScanExportsOnly();
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    EXPECT_EQ(hooks.Items(0).Destination, remote);
    EXPECT_EQ(hooks.Items(0).RestoreAddress, moved + 4ull * tickIndex_);
    EXPECT_EQ(hooks.Items(0).ObjectText, "[1234]demo.exe!kernel32.dll->GetTickCount");
}

TEST_F(ExportScanTest, AForgedDirectoryOutsideTheImageIsReportedAndFollowed) {
    // The hook copies the directory and its function table into a private
    // allocation, changes one entry and points the headers' entry there.
    const std::uint64_t forged = 0x00900000;
    std::vector<std::uint8_t> table(4 * directory_.NumberOfFunctions);
    sim_->ReadBytes(Slot(0), table);
    testing::SimRegion& region = sim_->AddRegion({.base = forged, .size = 0x1000 + table.size(), .protect = memory::kReadWrite});
    pe::ExportDirectory moved = directory_;
    moved.AddressOfFunctions = static_cast<std::uint32_t>(forged + 0x1000 - kernel32_->Base);  // wraps below the base
    std::memcpy(region.bytes.data(), &moved, sizeof moved);
    std::copy(table.begin(), table.end(), region.bytes.begin() + 0x1000);
    const std::uint64_t remote = Export("user32.dll", "GetDesktopWindow");
    Poke<std::uint32_t>(forged + 0x1000 + 4ull * tickIndex_, Rva(remote));
    const std::uint64_t entry = kernel32_->Base + image_->DirectoryFieldOffset(pe::kExportDirectory);
    const pe::DataDirectory clean = image_->Directory(pe::kExportDirectory);
    Poke<std::uint32_t>(entry, static_cast<std::uint32_t>(forged - kernel32_->Base));

    const THookList& hooks = ScanExportsOnly();
    ASSERT_EQ(hooks.Count(), 2u) << Describe(hooks);
    const THook& directory = hooks.Items(0);
    EXPECT_EQ(directory.TypeText, "EAT - Directory");
    EXPECT_EQ(directory.ObjectText, "[1234]demo.exe!kernel32.dll->EXPORT_DIRECTORY");
    EXPECT_EQ(directory.Destination, forged);
    EXPECT_EQ(directory.InfoText, Format("0x%x [0x%x bytes] -> 0x%x [0x%x bytes] (unknown_allocated_page)",
                                         kernel32_->Base + clean.VirtualAddress, clean.Size, forged, clean.Size));
    EXPECT_EQ(hooks.Items(1).Destination, remote);
    EXPECT_EQ(hooks.Items(1).RestoreAddress, forged + 0x1000 + 4ull * tickIndex_);
    EXPECT_EQ(hooks.Items(1).ObjectText, "[1234]demo.exe!kernel32.dll->GetTickCount");

    // Undoing the entry puts the clean directory back in force.
    ASSERT_TRUE(UnhookFinding(directory, system_));
    EXPECT_EQ(sim_->Read<std::uint64_t>(entry), clean.VirtualAddress | std::uint64_t{clean.Size} << 32);
    EXPECT_EQ(ScanExportsOnly().Count(), 0u) << Describe(*process_.Hooks);
}

// The export index of the target against the clean image's: a changed count,
// name entry or name-ordinal entry sends look-ups elsewhere without touching
// a function slot. Each is a finding of its own, undone by its clean value.
TEST_F(ExportScanTest, TheExportIndexIsComparedWithTheFile) {
    const std::uint64_t directory = kernel32_->Base + directoryRva_;
    const std::uint64_t nameEntry = kernel32_->Base + directory_.AddressOfNames + 4ull * tickName_;
    const std::uint64_t ordinalEntry = kernel32_->Base + directory_.AddressOfNameOrdinals + 2ull * tickName_;
    const auto table = *pe::ExportTable::Read(*image_);
    const std::uint16_t otherIndex = *table.FunctionIndexOfName("GetCurrentProcessId");
    const std::uint64_t other = Export("kernel32.dll", "GetCurrentProcessId");
    const struct {
        std::string name;
        std::uint64_t at;
        std::uint32_t width;
        std::uint32_t value;
        std::string object;
        std::uint64_t leadsTo;
    } cases[] = {
        {"fewer names", directory + 24, 4, directory_.NumberOfNames - 1, "EXPORT_DIRECTORY.NumberOfNames", 0},
        {"fewer functions", directory + 20, 4, directory_.NumberOfFunctions - 1, "EXPORT_DIRECTORY.NumberOfFunctions", 0},
        {"a name entry moved", nameEntry, 4, 0x1234, Format("EXPORT_NAMES[%d] (GetTickCount)", tickName_), 0},
        {"a name-ordinal entry moved", ordinalEntry, 2, otherIndex, Format("EXPORT_ORDINALS[%d] (GetTickCount)", tickName_), other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> clean(c.width);
        sim_->ReadBytes(c.at, clean);
        std::vector<std::uint8_t> forged = Le32(c.value);
        forged.resize(c.width);
        Patch(c.at, forged);
        const THookList& hooks = ScanExportsOnly();
        ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);  // a moved name-ordinal entry is no redirected slot besides
        const THook& hook = hooks.Items(0);
        EXPECT_EQ(hook.Kind, hkExportIndex);
        EXPECT_EQ(hook.TypeText, "EAT - Export Index");
        EXPECT_EQ(hook.Address, c.at);
        EXPECT_EQ(hook.Size, c.width);
        EXPECT_EQ(hook.NewValue, c.value);
        EXPECT_EQ(hook.Destination, c.leadsTo);
        EXPECT_EQ(hook.ObjectText, "[1234]demo.exe!kernel32.dll->" + c.object);
        ASSERT_TRUE(UnhookFinding(hook, system_));
        std::vector<std::uint8_t> now(c.width);
        sim_->ReadBytes(c.at, now);
        EXPECT_EQ(now, clean);
        EXPECT_EQ(ScanExportsOnly().Count(), 0u) << Describe(*process_.Hooks);
    }
}

// A raised function count adds a slot past the clean table: there it lies in
// .reloc, which the scan does not copy. It is read from the target, unless its
// page is guarded: then the guard stays armed and the scan says it could not look.
TEST_F(ExportScanTest, ARaisedFunctionCountReachingALeftOutSectionIsReadLive) {
    const pe::SectionHeader* reloc = nullptr;
    for (const auto& section : image_->Sections())
        if (pe::SectionName(section) == ".reloc") reloc = &section;
    ASSERT_NE(reloc, nullptr);
    const std::uint32_t added = (reloc->VirtualAddress + 0x100 - directory_.AddressOfFunctions) / 4;
    const std::uint64_t slot = Slot(added);
    const std::uint64_t remote = Export("user32.dll", "GetDesktopWindow");
    Poke<std::uint32_t>(slot, Rva(remote));
    Poke<std::uint32_t>(kernel32_->Base + directoryRva_ + 20, added + 1);

    const THookList& hooks = ScanExportsOnly();
    const TModule& kernel32 = *kernel32_;
    const bool leftOut = std::any_of(kernel32.Unread.begin(), kernel32.Unread.end(), [&](const UnreadRange& range) {
        return range.LeftOut() && slot - kernel32.Base >= range.offset && slot - kernel32.Base < range.offset + range.size;
    });
    ASSERT_TRUE(leftOut);
    ASSERT_EQ(hooks.Count(), 1u) << Describe(hooks);
    EXPECT_EQ(hooks.Items(0).Kind, hkExportIndex);
    EXPECT_EQ(hooks.Items(0).ObjectText, "[1234]demo.exe!kernel32.dll->EXPORT_DIRECTORY.NumberOfFunctions");
    EXPECT_EQ(hooks.Items(0).Destination, remote);
    EXPECT_TRUE(process_.Coverage.Empty());

    const std::uint64_t page = slot & ~0xFFFull;
    sim_->SplitAt(page);
    sim_->SplitAt(page + 0x1000);
    sim_->RegionAt(page)->protect |= memory::kGuard;
    const THookList& guarded = ScanExportsOnly();
    ASSERT_EQ(guarded.Count(), 1u) << Describe(guarded);
    EXPECT_EQ(guarded.Items(0).Destination, 0u);  // where it leads is not known
    EXPECT_EQ(sim_->guardsConsumed, 0);
    ASSERT_EQ(process_.Coverage.Count(), 1u);
    EXPECT_EQ(process_.Coverage.Items(0).Reason, grGuarded);
    EXPECT_EQ(process_.Coverage.Items(0).Rva, page - kernel32.Base);
}

}  // namespace
}  // namespace corvalent
