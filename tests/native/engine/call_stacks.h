#pragma once
// Call stacks for the thread tests: places in real Wine DLLs where a frame
// can stand (the address after a call, with the prolog of its function as
// the DLL's unwind data gives it), and a writer that lays frames out on a
// simulated stack the way those prologs built them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "disasm/length_decoder.h"
#include "pe/export_table.h"
#include "pe/image_layout.h"
#include "pe/unwind_info.h"
#include "support/host_files.h"
#include "support/simulated_system.h"
#include "support/wine_pe_files.h"

namespace corvalent::testing {

// A Wine DLL laid out as an image, as loaded at `base`.
struct CleanFile {
    std::vector<std::uint8_t> bytes;
    std::optional<pe::PeImage> headers;
    std::uint64_t base = 0;

    static CleanFile Of(bool is64, const std::string& name, std::uint64_t base) {
        CleanFile file;
        file.bytes = pe::LayOutAsImage(pe::ByteView(ReadHostFile(WinePeFile(is64, name)))).value_or(std::vector<std::uint8_t>{});
        file.headers = pe::PeImage::Parse(pe::ByteView(file.bytes), pe::Layout::Image);
        file.base = base;
        return file;
    }
    disasm::CodeMode Mode() const { return headers->Is64() ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32; }

    // The first relative call in [start, end) (RVAs, decoded one instruction after another): the address after it.
    std::optional<std::uint64_t> ReturnSiteIn(std::uint64_t start, std::uint64_t end) const {
        disasm::DecodedInstruction instruction;
        for (std::uint64_t at = start; at < end && at < bytes.size();) {
            const auto length = disasm::Decode(std::span(bytes).subspan(at), Mode(), instruction);
            if (length == 0) return std::nullopt;
            at += length;
            if (instruction.opcode == 0xE8 && at < end) return base + at;
        }
        return std::nullopt;
    }

    // The address after the first call of an exported function (within its first 512 bytes).
    std::uint64_t ReturnSiteInExport(const std::string& name) const {
        const auto table = pe::ExportTable::Read(*headers);
        const auto index = table ? table->FunctionIndexOfName(name) : std::nullopt;
        const auto rva = index ? table->FunctionRvaAt(*index) : std::nullopt;
        EXPECT_TRUE(rva) << name;
        return rva ? ReturnSiteIn(*rva, *rva + 512).value_or(0) : 0;
    }

    std::uint64_t ExportAddress(const std::string& name) const {
        const auto table = pe::ExportTable::Read(*headers);
        const auto index = table ? table->FunctionIndexOfName(name) : std::nullopt;
        const auto rva = index ? table->FunctionRvaAt(*index) : std::nullopt;
        EXPECT_TRUE(rva) << name;
        return rva ? base + *rva : 0;
    }
};

// A function of a 64-bit image with its unwind data.
struct UnwoundFunction {
    std::uint64_t begin = 0;  // addresses in the target
    std::uint64_t end = 0;
    pe::UnwindInfo info;
    std::uint64_t returnSite = 0;  // after the first call of its body; 0 when it has none
};

// The first function of the image whose unwind data satisfies `wanted` and
// whose body (after its prolog) holds a relative call.
inline std::optional<UnwoundFunction> FindFunction(const CleanFile& file,
                                                   const std::function<bool(const pe::UnwindInfo&)>& wanted,
                                                   bool needsCall = true) {
    const pe::DataDirectory& directory = file.headers->Directory(pe::kExceptionDirectory);
    for (std::uint32_t offset = 0; offset + 12 <= directory.Size; offset += 12) {
        const auto entry = file.headers->ReadRva<pe::RuntimeFunction>(directory.VirtualAddress + offset);
        const auto info = entry ? pe::ReadUnwindInfo(*file.headers, entry->UnwindData) : std::nullopt;
        if (!info || !wanted(*info)) continue;
        const auto site = file.ReturnSiteIn(entry->BeginAddress + info->prologSize, entry->EndAddress);
        if (needsCall && !site) continue;
        return UnwoundFunction{file.base + entry->BeginAddress, file.base + entry->EndAddress, *info, site.value_or(0)};
    }
    return std::nullopt;
}

// Pushes and stack allocations only, at least `pushes` pushes and one allocation.
inline bool PushesAndAllocates(const pe::UnwindInfo& info, unsigned pushes) {
    unsigned pushed = 0;
    bool allocates = false;
    for (const pe::UnwindCode& code : info.codes) {
        if (code.operation == pe::kPushNonVolatile) ++pushed;
        else if (code.operation == pe::kAllocateSmall || code.operation == pe::kAllocateLarge) allocates = true;
        else return false;
    }
    return info.frameRegister == 0 && pushed >= pushes && allocates && (info.flags & pe::kUnwindChainInfo) == 0;
}

// Lays frames out on a simulated stack from its top (frame 0's stack pointer) up.
class StackWriter {
public:
    StackWriter(SimProcess& process, std::uint64_t top, bool is64) : process_(process), at_(top), width_(is64 ? 8 : 4) {}

    // What a test pushes for a register: no address of anything.
    static std::uint64_t Pushed(unsigned reg) { return 0x0000AB0000000000ull + reg; }

    void Value(std::uint64_t value) {
        if (width_ == 8) {
            process_.Write<std::uint64_t>(at_, value);
        } else {
            process_.Write<std::uint32_t>(at_, static_cast<std::uint32_t>(value));
        }
        at_ += width_;
    }
    void Skip(std::uint64_t bytes) { at_ += bytes; }

    // The frame the function's prolog built (only the codes that have run at
    // `prologOffset`), then its return address.
    void Frame(const pe::UnwindInfo& info, std::uint64_t returnAddress, std::uint32_t prologOffset = UINT32_MAX) {
        for (const pe::UnwindCode& code : info.codes) {
            if (prologOffset < code.prologOffset) continue;
            if (code.operation == pe::kPushNonVolatile) Value(Pushed(code.info));
            if (code.operation == pe::kAllocateSmall || code.operation == pe::kAllocateLarge) Skip(code.operand);
        }
        Value(returnAddress);
    }

    std::uint64_t At() const { return at_; }

private:
    SimProcess& process_;
    std::uint64_t at_;
    std::uint32_t width_;
};

}  // namespace corvalent::testing
