/*
 * Checks how an API-set map is parsed, how a contract name resolves to a host, and where the map
 * is found. Map bytes built from a shared contract table go straight to the parser, or into
 * simulated memory or a schema file for the readers to locate. A lookup depends on both the
 * contract and the importing module. Several tests change the simulated system between reads, so
 * the order of their steps matters.
 */
#include "discovery/api_set_map.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/api_set_builder.h"
#include "support/simulated_system.h"

namespace corvalent {
namespace {

using testing::ApiSetContract;
using testing::BuildApiSetMap;
using testing::SimProcess;
using testing::SimRegion;
using testing::SimulatedSystem;

// The order counts: one test damages the first entry in place and another rebuilds the table by
// index.
const std::vector<ApiSetContract> kContracts = {
    {"api-ms-win-core-sysinfo-l1-2-0", {{"", "kernelbase.dll"}}},
    {"api-ms-win-core-com-l1-1-1", {{"", "combase.dll"}, {"ole32.dll", "ole32.dll"}}},
    {"ext-ms-win-ntuser-window-l1-1-0", {}},  // a contract no host serves on this system
};

TEST(ApiSetMapTest, ContractsBindToTheirHostsWhateverTheirVersionAndCase) {
    const auto map = ApiSetMap::Parse(BuildApiSetMap(kContracts));
    ASSERT_TRUE(map);
    struct Case {
        const char* contract;
        const char* importer;
        std::optional<std::string> host;
    };
    // The last number of a contract name does not take part in the match, so l1-2-3 finds the
    // l1-2-0 entry, while l1-3-0 differs in a part that does and finds nothing.
    const Case cases[] = {
        {"api-ms-win-core-sysinfo-l1-2-0.dll", "app.exe", "KERNELBASE.DLL"},
        {"API-MS-Win-Core-SysInfo-L1-2-3.DLL", "app.exe", "KERNELBASE.DLL"},  // a later minor version
        {"api-ms-win-core-sysinfo-l1-2-0", "app.exe", "KERNELBASE.DLL"},     // as forwarders name it
        {"api-ms-win-core-com-l1-1-1.dll", "app.exe", "COMBASE.DLL"},
        {"api-ms-win-core-com-l1-1-1.dll", "OLE32.dll", "OLE32.DLL"},  // the importer's own exception
        {"api-ms-win-core-sysinfo-l1-3-0.dll", "app.exe", std::nullopt},  // another contract
        {"ext-ms-win-ntuser-window-l1-1-0.dll", "app.exe", std::nullopt},
        {"kernel32.dll", "app.exe", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.contract) + " from " + c.importer);
        EXPECT_EQ(map->HostOf(c.contract, c.importer), c.host);
    }
    // This check needs no map: the first name is absent from the table above and still counts as a
    // contract name.
    EXPECT_TRUE(ApiSetMap::IsContractName("api-ms-win-crt-runtime-l1-1-0.dll"));
    EXPECT_TRUE(ApiSetMap::IsContractName("EXT-MS-win-ntuser-window-l1-1-0.dll"));
    EXPECT_FALSE(ApiSetMap::IsContractName("apphelp.dll"));
}

TEST(ApiSetMapTest, OtherSchemasAndBrokenMapsAreRefusedOrCutShort) {
    EXPECT_FALSE(ApiSetMap::Parse(BuildApiSetMap(kContracts, 4)));
    EXPECT_FALSE(ApiSetMap::Parse(std::vector<std::uint8_t>(10)));

    // Entries whose names or hosts lie past the end are left out; the rest stay.
    std::vector<std::uint8_t> cut = BuildApiSetMap(kContracts);
    // An offset this near the top of the 32-bit range also catches a bounds check that wraps:
    // 0xFFFFFFF0 + 0x20 is 0x10 in 32-bit arithmetic.
    const std::uint32_t beyond = 0xFFFFFFF0;
    std::memcpy(cut.data() + 28 + 4, &beyond, 4);  // the first contract's name
    const auto map = ApiSetMap::Parse(cut);
    ASSERT_TRUE(map);
    // The contract without a host still counts, so two of the three entries remain.
    EXPECT_EQ(map->Count(), 2u);
    EXPECT_EQ(map->HostOf("api-ms-win-core-com-l1-1-1.dll", "app.exe"), "COMBASE.DLL");
}

TEST(ApiSetMapTest, IsReadFromWhereTheProcessEnvironmentBlockPointsTo) {
    SimulatedSystem system;
    SimProcess& process = system.AddProcess(1234, "demo.exe");
    const ProcessRef ref{1234, "demo.exe", false};
    const ProcessApiSetMap none = ReadApiSetMap(system, ref);  // a system without a map
    // Located with address 0 means the pointer itself was found and is null, which differs from
    // failing to find it.
    EXPECT_TRUE(none.located);
    EXPECT_EQ(none.address, 0u);
    EXPECT_FALSE(none.map);

    const std::vector<std::uint8_t> bytes = BuildApiSetMap(kContracts);
    SimRegion& region = testing::PlaceApiSetMap(process, 0x00300000, bytes);
    const ProcessApiSetMap read = ReadApiSetMap(system, ref);
    EXPECT_TRUE(read.read);
    EXPECT_EQ(read.address, 0x00300000u);
    ASSERT_TRUE(read.map);
    EXPECT_EQ(read.map->HostOf("api-ms-win-core-sysinfo-l1-2-0.dll", "demo.exe"), "KERNELBASE.DLL");

    process.Write<std::uint32_t>(0x00300000, 4);
    const ProcessApiSetMap older = ReadApiSetMap(system, ref);
    EXPECT_TRUE(older.read);
    // The schema number is reported even though the map is refused, so a caller can tell an
    // unsupported map from an unreadable one.
    EXPECT_EQ(older.schema, 4u);
    EXPECT_FALSE(older.map);

    // A map on a guarded page is not read, and its guard stays armed.
    region.protect |= memory::kGuard;
    const ProcessApiSetMap guarded = ReadApiSetMap(system, ref);
    EXPECT_TRUE(guarded.located);
    EXPECT_FALSE(guarded.read);
    // Touching a guard page clears its guard, so the protection has to be checked before the read.
    EXPECT_EQ(process.guardsConsumed, 0);
}

// The system's map: the scanner's own process's, else the one of the system's apisetschema.dll.
TEST(ApiSetMapTest, TheSystemsMapIsTheScannersOwnOrTheSchemaFiles) {
    SimulatedSystem system;
    EXPECT_FALSE(ReadSystemApiSetMap(system, system.directories));

    const std::vector<ApiSetContract> other = {{"api-ms-win-core-sysinfo-l1-2-0", {{"", "kernel32.dll"}}}};
    system.AddFile(system.directories.system + "\\apisetschema.dll", testing::BuildApiSetSchemaFile(BuildApiSetMap(other)));
    const auto fromFile = ReadSystemApiSetMap(system, system.directories);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->HostOf("api-ms-win-core-sysinfo-l1-2-0.dll", "a.exe"), "KERNEL32.DLL");

    testing::PlaceApiSetMap(system.AddProcess(system.selfPid, "corvalent.exe"), 0x00300000, BuildApiSetMap(kContracts));
    const auto own = ReadSystemApiSetMap(system, system.directories);
    ASSERT_TRUE(own);
    // The schema file is still there, so this answer shows that the scanner's own map takes
    // precedence.
    EXPECT_EQ(own->HostOf("api-ms-win-core-sysinfo-l1-2-0.dll", "a.exe"), "KERNELBASE.DLL");

    EXPECT_EQ(own->FirstDifference(*own), std::nullopt);
    // The sysinfo hosts differ too, but the COM contract is reported first. "Nothing" marks a
    // contract that is absent, "no host" below one that is present without a host.
    EXPECT_EQ(fromFile->FirstDifference(*own),
              "API-MS-WIN-CORE-COM-L1-1: nothing, the system's map: COMBASE.DLL OLE32.DLL->OLE32.DLL");
    const auto redirected = ApiSetMap::Parse(BuildApiSetMap({kContracts[0], kContracts[1], {kContracts[2].name, {{"", "evil.dll"}}}}));
    EXPECT_EQ(redirected->FirstDifference(*own), "EXT-MS-WIN-NTUSER-WINDOW-L1-1: EVIL.DLL, the system's map: no host");
}

}  // namespace
}  // namespace corvalent
