#pragma once
// The x64 unwind data of an image: the function table of its exception
// directory (.pdata) and the unwind information each entry points to
// (.xdata): the codes that undo a function's prolog, chained entries, the
// machine-frame and large-allocation forms. Read from a clean image, so that
// a target cannot forge how its stacks are walked.

#include <cstdint>
#include <optional>
#include <vector>

#include "pe/pe_image.h"

namespace corvalent::pe {

struct RuntimeFunction {
    std::uint32_t BeginAddress;
    std::uint32_t EndAddress;
    std::uint32_t UnwindData;  // RVA of the unwind information
};
static_assert(sizeof(RuntimeFunction) == 12);

enum UnwindOperation : std::uint8_t {
    kPushNonVolatile = 0,       // push of a register
    kAllocateLarge = 1,         // sub rsp, a size in the next one or two slots
    kAllocateSmall = 2,         // sub rsp, 8 to 128 bytes
    kSetFramePointer = 3,       // the frame register = rsp + 16 * frame offset
    kSaveNonVolatile = 4,       // mov [rsp + 8 * the next slot], register
    kSaveNonVolatileFar = 5,    // mov [rsp + a 32-bit offset], register
    kEpilog = 6,                // version 2: where epilogs lie (nothing to undo)
    kSpareCode = 7,             // version 2: reserved, three slots
    kSaveXmm128 = 8,            // movaps [rsp + 16 * the next slot], xmm
    kSaveXmm128Far = 9,         // movaps [rsp + a 32-bit offset], xmm
    kPushMachineFrame = 10,     // the processor pushed a machine frame (an interrupt or exception)
};

// One operation of a prolog, its operand already read from the slots after it.
struct UnwindCode {
    std::uint8_t prologOffset = 0;  // the offset of the end of its instruction in the prolog
    std::uint8_t operation = 0;     // UnwindOperation
    std::uint8_t info = 0;          // the register, or for a machine frame 1 when an error code was pushed
    std::uint32_t operand = 0;      // bytes allocated, or the save offset in bytes; 0 for the other operations
};

inline constexpr std::uint8_t kUnwindChainInfo = 0x4;

struct UnwindInfo {
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::uint8_t prologSize = 0;
    std::uint8_t frameRegister = 0;  // 0: none
    std::uint8_t frameOffset = 0;    // in units of 16 bytes
    std::vector<UnwindCode> codes;   // in the order they are undone (the reverse of the prolog)
    std::optional<RuntimeFunction> chained;  // the entry whose unwind information follows
};

// The unwind information at `rva`; nothing when it lies outside the image,
// has a version other than 1 or 2, or holds a code it does not know or a
// code whose operand runs past its count.
std::optional<UnwindInfo> ReadUnwindInfo(const PeImage& image, std::uint32_t rva);

// The function table of an image, sorted by begin address.
class UnwindTable {
public:
    // Empty for a 32-bit image or one without an exception directory; entries
    // that lie outside the image or end before they begin are dropped.
    static UnwindTable Of(const PeImage& image);

    // The entry whose [BeginAddress, EndAddress) holds the RVA; nothing when
    // there is none (a leaf function, or no code at all).
    const RuntimeFunction* Find(std::uint32_t rva) const;
    std::size_t Count() const { return entries_.size(); }

private:
    std::vector<RuntimeFunction> entries_;
};

}  // namespace corvalent::pe
