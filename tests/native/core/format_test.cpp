#include "core/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvalent {
namespace {

TEST(FormatText, Conversions) {
    EXPECT_EQ(Format("[%d] %s", 1234, "demo.exe"), "[1234] demo.exe");
    EXPECT_EQ(Format("%d", -5), "-5");
    EXPECT_EQ(Format("%d", std::uint32_t{4000000000u}), "4000000000");
    EXPECT_EQ(Format("%x", 0xabcU), "ABC");
    EXPECT_EQ(Format("0x%.8x", 0x1000U), "0x00001000");
    EXPECT_EQ(Format("%.8x", std::uint64_t{0x1234567890ULL}), "1234567890");
    EXPECT_EQ(Format("%.16x", std::uint64_t{0x7FF6'1234'0000ULL}), "00007FF612340000");
    EXPECT_EQ(Format("%x", -1), "FFFFFFFF");
    EXPECT_EQ(Format("$rCode%x", 0x3A0000U), "$rCode3A0000");
    EXPECT_EQ(Format("100%% %s", std::string("done")), "100% done");
    EXPECT_EQ(Format("ends with %"), "ends with %");
    EXPECT_EQ(Format("no arguments"), "no arguments");
    EXPECT_EQ(Format("%s|", ""), "|");
}

TEST(FormatText, MismatchRendersAVisibleMarkerAndNeverReadsBeyondItsArguments) {
#ifdef NDEBUG
    EXPECT_EQ(Format("%d and %s", 1), "1 and <?>");
    EXPECT_EQ(Format("%d", "text"), "<%d:text>");
    EXPECT_EQ(Format("%s", 7), "<%s:7>");
    EXPECT_EQ(Format("%q", 7), "%q");
#else
    GTEST_SKIP() << "mismatches assert in debug builds";
#endif
}

}  // namespace
}  // namespace corvalent
