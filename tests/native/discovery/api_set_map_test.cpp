/*
 * Checks the parsing of an API set map, the look-up of a contract's host for a given importer, and
 * the reading of the map out of a process. The tests build their map bytes from one shared
 * contract table, then parse them directly or place them in a simulated process's memory. Damaged
 * and foreign maps come from the same builder, with another schema number or a single field
 * overwritten, so the rest of the map stays well-formed.
 */
#include "discovery/api_set_map.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/format.h"
#include "support/api_set_builder.h"
#include "support/recording_log_sink.h"
#include "support/simulated_system.h"

namespace corvalent {
namespace {

using testing::ApiSetContract;
using testing::BuildApiSetMap;
using testing::SimProcess;
using testing::SimRegion;
using testing::SimulatedSystem;

// The order matters: the cut-short test damages the first entry and expects the second to answer
// still. In that second contract ole32.dll, as importer, gets a host of its own.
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
    // What follows the last hyphen does not count: l1-2-3 finds l1-2-0, while l1-3-0 differs
    // before that hyphen and finds nothing. Hosts come back in upper case although the table holds
    // them in lower case.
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
    EXPECT_TRUE(ApiSetMap::IsContractName("api-ms-win-crt-runtime-l1-1-0.dll"));
    EXPECT_TRUE(ApiSetMap::IsContractName("EXT-MS-win-ntuser-window-l1-1-0.dll"));
    EXPECT_FALSE(ApiSetMap::IsContractName("apphelp.dll"));
}

TEST(ApiSetMapTest, OtherSchemasAndBrokenMapsAreRefusedOrCutShort) {
    EXPECT_FALSE(ApiSetMap::Parse(BuildApiSetMap(kContracts, 4)));
    EXPECT_FALSE(ApiSetMap::Parse(std::vector<std::uint8_t>(10)));

    // Entries whose names or hosts lie past the end are left out; the rest stay.
    std::vector<std::uint8_t> cut = BuildApiSetMap(kContracts);
    const std::uint32_t beyond = 0xFFFFFFF0;
    // Offset 32 lies in the first entry. Two of the three contracts remain, so the count below is
    // 2 and includes the one without a host.
    std::memcpy(cut.data() + 28 + 4, &beyond, 4);  // the first contract's name
    const auto map = ApiSetMap::Parse(cut);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->Count(), 2u);
    EXPECT_EQ(map->HostOf("api-ms-win-core-com-l1-1-1.dll", "app.exe"), "COMBASE.DLL");
}

TEST(ApiSetMapTest, IsReadFromWhereTheProcessEnvironmentBlockPointsTo) {
    testing::RecordingLogSink log;
    AttachLogSink(&log);
    SimulatedSystem system;
    SimProcess& process = system.AddProcess(1234, "demo.exe");
    const ProcessRef ref{1234, "demo.exe", false};
    EXPECT_FALSE(ReadApiSetMap(system, ref));  // a system without a map says nothing
    EXPECT_TRUE(log.Lines().empty());

    const std::vector<std::uint8_t> bytes = BuildApiSetMap(kContracts);
    SimRegion& region = process.AddRegion({.base = 0x00300000, .size = 0x1000, .protect = memory::kReadOnly});
    std::copy(bytes.begin(), bytes.end(), region.bytes.begin());
    process.apiSetMap = 0x00300000;
    const auto map = ReadApiSetMap(system, ref);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->HostOf("api-ms-win-core-sysinfo-l1-2-0.dll", "demo.exe"), "KERNELBASE.DLL");

    // Overwrites the schema, the map's first field, in place. The result is empty as it was
    // without a map, but now a line is logged, since a map is there and cannot be used.
    process.Write<std::uint32_t>(0x00300000, 4);
    EXPECT_FALSE(ReadApiSetMap(system, ref));
    ASSERT_EQ(log.Lines().size(), 1u);
    // Skips the time stamp: "[01:02:03] " takes eleven characters with its trailing space.
    EXPECT_EQ(log.Lines()[0].text.substr(11),
              "The API set map of [1234] demo.exe has schema 4 (size 0x" + Format("%x", bytes.size()) +
                  "), not 6: contract imports are not compared");
    AttachLogSink(nullptr);
}

}  // namespace
}  // namespace corvalent
