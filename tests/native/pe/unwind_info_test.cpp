// x64 unwind data: the function tables of real Wine DLLs, every code form
// and chained entries from small built images, and forged tables.
#include "pe/unwind_info.h"

#include <gtest/gtest.h>

#include "pe/image_layout.h"
#include "support/host_files.h"
#include "support/pe_builder.h"
#include "support/wine_pe_files.h"

namespace corvalent::pe {
namespace {

using testing::PeBuilder;

constexpr std::uint32_t kCode = 0x60000020;  // code, execute, read
constexpr std::uint32_t kData = 0x40000040;  // initialized data, read

struct LaidOut {
    std::vector<std::uint8_t> bytes;
    std::optional<PeImage> headers;
};

LaidOut LayOut(const std::vector<std::uint8_t>& file) {
    LaidOut image;
    image.bytes = LayOutAsImage(ByteView(file)).value_or(std::vector<std::uint8_t>{});
    image.headers = PeImage::Parse(ByteView(image.bytes), Layout::Image);
    return image;
}

TEST(UnwindTable, EveryEntryOfWineDllsReads) {
    std::size_t machineFrames = 0;
    for (const std::string& name : testing::CommonWineDlls()) {
        SCOPED_TRACE(name);
        const LaidOut image = LayOut(testing::ReadHostFile(testing::WinePeFile(true, name)));
        ASSERT_TRUE(image.headers);
        const UnwindTable table = UnwindTable::Of(*image.headers);
        const DataDirectory& directory = image.headers->Directory(kExceptionDirectory);
        ASSERT_EQ(table.Count(), directory.Size / sizeof(RuntimeFunction));
        ASSERT_GT(table.Count(), 0u);
        for (std::uint32_t i = 0; i < table.Count(); ++i) {
            const auto entry = image.headers->ReadRva<RuntimeFunction>(directory.VirtualAddress + i * 12);
            ASSERT_TRUE(entry);
            ASSERT_EQ(table.Find(entry->BeginAddress), table.Find(entry->EndAddress - 1));
            ASSERT_EQ(table.Find(entry->BeginAddress)->UnwindData, entry->UnwindData);
            const auto info = ReadUnwindInfo(*image.headers, entry->UnwindData);
            ASSERT_TRUE(info) << std::hex << entry->BeginAddress;
            for (const UnwindCode& code : info->codes) machineFrames += code.operation == kPushMachineFrame;
        }
        EXPECT_EQ(table.Find(0), nullptr);  // the headers hold no code
        EXPECT_EQ(UnwindTable::Of(*LayOut(testing::ReadHostFile(testing::WinePeFile(false, name))).headers).Count(), 0u);
    }
    EXPECT_GE(machineFrames, 1u);  // ntdll's exception dispatcher
}

// Unwind information as a linker writes it: the header, the slots padded to
// an even count, then a chained entry when asked for.
std::vector<std::uint8_t> Info(std::uint8_t version, std::uint8_t flags, std::uint8_t prolog, std::uint8_t frame,
                               const std::vector<std::uint16_t>& slots, const RuntimeFunction* chained = nullptr) {
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(version | (flags << 3)), prolog,
                                       static_cast<std::uint8_t>(slots.size()), frame};
    for (const std::uint16_t slot : slots) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(slot), static_cast<std::uint8_t>(slot >> 8)});
    if (slots.size() % 2 != 0) bytes.insert(bytes.end(), {0, 0});
    if (chained != nullptr) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(chained);
        bytes.insert(bytes.end(), raw, raw + sizeof(*chained));
    }
    while (bytes.size() % 16 != 0) bytes.push_back(0);
    return bytes;
}

// A slot: the offset in the prolog, the operation and its info.
constexpr std::uint16_t Slot(std::uint8_t offset, std::uint8_t operation, std::uint8_t info) {
    return static_cast<std::uint16_t>(offset | (operation << 8) | (info << 12));
}

TEST(UnwindInfo, ReadsEveryCodeFormAndChainedEntries) {
    PeBuilder builder(true);
    const std::uint32_t text = builder.AddSection(".text", std::vector<std::uint8_t>(0x100, 0xC3), kCode);
    const RuntimeFunction parent{text, text + 0x40, 0};
    std::vector<std::uint8_t> xdata;
    const auto place = [&](const std::vector<std::uint8_t>& info) {
        const auto offset = static_cast<std::uint32_t>(xdata.size());
        xdata.insert(xdata.end(), info.begin(), info.end());
        return offset;
    };
    const std::uint32_t every = place(Info(1, 0, 0x30, 0x35 /* rbp, offset 3 * 16 */,
                                           {Slot(0x30, kPushMachineFrame, 1), Slot(0x2C, kSaveXmm128, 6), 4,
                                            Slot(0x26, kSaveNonVolatileFar, 7), 0x5678, 0x1234,
                                            Slot(0x20, kSaveNonVolatile, 6), 8, Slot(0x1C, kSetFramePointer, 0),
                                            Slot(0x18, kAllocateLarge, 1), 0x3458, 0x0012,
                                            Slot(0x10, kAllocateLarge, 0), 0x200, Slot(0x08, kAllocateSmall, 4),
                                            Slot(0x02, kPushNonVolatile, 3)}));
    const std::uint32_t chained = place(Info(2, kUnwindChainInfo, 4, 0, {Slot(4, kPushNonVolatile, 12), Slot(2, kEpilog, 1), 0}, &parent));
    const std::uint32_t unknownCode = place(Info(1, 0, 2, 0, {Slot(2, 11, 0)}));
    const std::uint32_t cutOperand = place(Info(1, 0, 2, 0, {Slot(2, kPushNonVolatile, 3), Slot(2, kSaveNonVolatile, 3)}));
    const std::uint32_t badVersion = place(Info(3, 0, 0, 0, {}));
    const std::uint32_t xdataRva = builder.AddSection(".xdata", xdata, kData);
    const LaidOut image = LayOut(builder.Build());
    ASSERT_TRUE(image.headers);

    const auto info = ReadUnwindInfo(*image.headers, xdataRva + every);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, 1);
    EXPECT_EQ(info->prologSize, 0x30);
    EXPECT_EQ(info->frameRegister, 5);
    EXPECT_EQ(info->frameOffset, 3);
    EXPECT_FALSE(info->chained);
    const struct {
        std::uint8_t offset, operation, info;
        std::uint32_t operand;
    } expected[] = {{0x30, kPushMachineFrame, 1, 0},       {0x2C, kSaveXmm128, 6, 4 * 16},
                    {0x26, kSaveNonVolatileFar, 7, 0x12345678}, {0x20, kSaveNonVolatile, 6, 8 * 8},
                    {0x1C, kSetFramePointer, 0, 0},        {0x18, kAllocateLarge, 1, 0x123458},
                    {0x10, kAllocateLarge, 0, 0x200 * 8},  {0x08, kAllocateSmall, 4, 4 * 8 + 8},
                    {0x02, kPushNonVolatile, 3, 0}};
    ASSERT_EQ(info->codes.size(), std::size(expected));
    for (std::size_t i = 0; i < info->codes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(info->codes[i].prologOffset, expected[i].offset);
        EXPECT_EQ(info->codes[i].operation, expected[i].operation);
        EXPECT_EQ(info->codes[i].info, expected[i].info);
        EXPECT_EQ(info->codes[i].operand, expected[i].operand);
    }

    const auto child = ReadUnwindInfo(*image.headers, xdataRva + chained);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->version, 2);
    ASSERT_EQ(child->codes.size(), 2u);  // the epilog description is a code of two slots
    ASSERT_TRUE(child->chained);
    EXPECT_EQ(child->chained->BeginAddress, parent.BeginAddress);
    EXPECT_EQ(child->chained->EndAddress, parent.EndAddress);

    EXPECT_FALSE(ReadUnwindInfo(*image.headers, xdataRva + unknownCode));
    EXPECT_FALSE(ReadUnwindInfo(*image.headers, xdataRva + cutOperand));
    EXPECT_FALSE(ReadUnwindInfo(*image.headers, xdataRva + badVersion));
    EXPECT_FALSE(ReadUnwindInfo(*image.headers, image.headers->SizeOfImage() - 2));
}

TEST(UnwindTable, ForgedTablesAreSortedAndBounded) {
    PeBuilder builder(true);
    const std::uint32_t text = builder.AddSection(".text", std::vector<std::uint8_t>(0x1000, 0xC3), kCode);
    const std::vector<RuntimeFunction> entries = {
        {text + 0x200, text + 0x280, 0x10},
        {text + 0x100, text + 0x180, 0x20},      // out of order
        {text + 0x300, text + 0x300, 0x30},      // ends where it begins
        {text + 0x400, 0x7FFFFFFF, 0x40},         // runs past the image
    };
    std::vector<std::uint8_t> pdata(entries.size() * sizeof(RuntimeFunction));
    std::memcpy(pdata.data(), entries.data(), pdata.size());
    const std::uint32_t pdataRva = builder.AddSection(".pdata", pdata, kData);
    builder.SetDirectory(kExceptionDirectory, pdataRva, static_cast<std::uint32_t>(pdata.size()) + 0x100000);  // size forged too
    const LaidOut image = LayOut(builder.Build());
    ASSERT_TRUE(image.headers);
    const UnwindTable table = UnwindTable::Of(*image.headers);
    EXPECT_EQ(table.Count(), 2u);
    ASSERT_NE(table.Find(text + 0x100), nullptr);
    EXPECT_EQ(table.Find(text + 0x17F)->UnwindData, 0x20u);
    EXPECT_EQ(table.Find(text + 0x180), nullptr);  // the end is not part of the function
    EXPECT_EQ(table.Find(text + 0x250)->UnwindData, 0x10u);
    EXPECT_EQ(table.Find(text + 0x300), nullptr);
    EXPECT_EQ(table.Find(text + 0x500), nullptr);
}

}  // namespace
}  // namespace corvalent::pe
