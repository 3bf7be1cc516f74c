// The class-instance browser's texts: the value labels of a traced vtable and
// its method rows, modified ones included, in both word sizes.
#include <gtest/gtest.h>

#include <memory>

#include "discovery/process.h"
#include "discovery/vtables.h"
#include "views/class_rows.h"

namespace corvalent::testing {
namespace {

class ClassRows : public ::testing::Test {
protected:
    void SetUp() override {
        auto module = std::make_unique<TModule>();
        module->Owner = &process_;
        module->Name = "app.dll";
        module->Base = 0x10000000;
        module->Size = 0x10000;
        owner_ = &process_.Modules.Add(std::move(module));
        vtable_.OwnerModule = owner_;
        vtable_.Process = &process_;
        vtable_.BaseAddress = 0x10002000;
        vtable_.Size = 10 * 4;
        vtable_.Methods.resize(10);
        for (std::size_t i = 0; i < 10; ++i) vtable_.Methods[i].OriginalAddress = 0x10001000 + 0x10 * i;
    }
    TProcess process_;
    TModule* owner_ = nullptr;
    TVtable vtable_;
};

TEST_F(ClassRows, LabelsAndRowsOfATenSlotVtableWithModifiedSlots) {
    const views::VtableLabels labels = views::VtableLabelTexts(vtable_);
    EXPECT_EQ(labels.ownerModule, "app.dll [0x10000000]");
    EXPECT_EQ(labels.baseAddress, "0x10002000");
    EXPECT_EQ(labels.size, "0x28 (10 Methods)");

    vtable_.Methods[3].Modified = true;
    vtable_.Methods[3].CurrentAddress = 0x10008000;  // inside app.dll
    vtable_.Methods[4].Modified = true;
    vtable_.Methods[4].CurrentAddress = 0x00A00000;  // in no listed entry
    using Row = std::array<std::string, 3>;
    EXPECT_EQ(views::MethodRowTexts(vtable_, 0), (Row{"0x10002000", "0x10001000", "Original"}));
    EXPECT_EQ(views::MethodRowTexts(vtable_, 3), (Row{"0x1000200C", "0x10001030 => 0x10008000 [app.dll]", "Modified"}));
    EXPECT_EQ(views::MethodRowTexts(vtable_, 4)[1], "0x10001040 => 0x00A00000 (unknown_allocated_page)");
    EXPECT_EQ(views::MethodRowPaint(vtable_.Methods[3]).background, views::kYellow);
    EXPECT_FALSE(views::MethodRowPaint(vtable_.Methods[0]).background.has_value());
}

TEST_F(ClassRows, SixtyFourBitSlotsAreEightBytesAndAddressesSixteenDigits) {
    process_.Is64Bit = true;
    vtable_.Size = 10 * 8;
    EXPECT_EQ(views::VtableLabelTexts(vtable_).size, "0x50 (10 Methods)");
    EXPECT_EQ(views::MethodRowTexts(vtable_, 1)[0], "0x0000000010002008");
    EXPECT_EQ(views::VtableLabelTexts(vtable_).ownerModule, "app.dll [0x0000000010000000]");
}

}  // namespace
}  // namespace corvalent::testing
