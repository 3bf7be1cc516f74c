// The reference walker and the patch scan with its classifier, over a
// simulated process whose bytes come from the input: a real DLL (Wine's
// version.dll) mapped at another base than its preferred one, patched with
// the input at a place the input chooses, and a private executable region
// holding the input after it (where patched jumps may lead, as to relay
// stubs; the reference walker walks it). Undoing every finding must give back
// the clean code.
//
// Input: [flags] [offset: 2 bytes, little-endian] [patch bytes...]
//   flags bit 0: a 64-bit process (PE32+ DLL) instead of a 32-bit one
//   flags bit 1: the region's second page is freed while the walker reads
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/hook.h"
#include "core/options.h"
#include "discovery/code_references.h"
#include "discovery/module_list.h"
#include "discovery/references.h"
#include "engine/scan_driver.h"
#include "engine/unhook.h"
#include "fuzz/fuzz_support.h"
#include "pe/code_ranges.h"
#include "pe/pe_image.h"
#include "support/host_files.h"
#include "support/simulated_system.h"
#include "support/wine_pe_files.h"

namespace corvalent::fuzzing {
namespace {

constexpr char kDllName[] = "version.dll";
constexpr char kDllPath[] = "C:\\WINDOWS\\system32\\version.dll";
constexpr std::uint32_t kPid = 1234;
constexpr std::uint64_t kRegionPage = 0x1000;
constexpr std::size_t kMaxPatch = 0x1000;

class SimulatedTarget {
public:
    explicit SimulatedTarget(bool is64) {
        sim_ = &system_.AddProcess(kPid, "fuzz.exe");
        system_.tool64 = is64;
        if (is64) sim_->addressLimit = 0x7FFFFFFF0000ULL;
        const std::string hostPath = testing::WinePeFile(is64, kDllName);
        const std::vector<std::uint8_t> file = testing::ReadHostFile(hostPath);
        system_.AddHostFile(kDllPath, hostPath);
        const std::uint64_t base = is64 ? 0x7FF610000000ULL : 0x10000000ULL;
        const std::uint64_t size = sim_->MapImage(base, file, kDllPath);
        if (size == 0) Finding("%s cannot be mapped", hostPath);

        process_.Pid = kPid;
        process_.Name = "fuzz.exe";
        process_.Is64Bit = is64;
        if (GetModules(process_, environment_) != 1) Finding("the module list of the simulated process");
        module_ = &process_.Modules.Items(0);
        clean_.resize(module_->Size);
        sim_->ReadBytes(module_->Base, clean_);
        PickPatchedRange(file);

        // Two pages of private executable memory behind the image, within
        // reach of a rel32 jump, then a page that cannot be read.
        regionBase_ = (base + size + 0x1FFFF) & ~0xFFFFULL;
        sim_->AddRegion({.base = regionBase_, .size = kRegionPage, .protect = memory::kExecuteReadWrite});
        sim_->AddRegion({.base = regionBase_ + kRegionPage, .size = kRegionPage, .protect = memory::kExecuteReadWrite});
        sim_->AddRegion({.base = regionBase_ + 2 * kRegionPage, .size = kRegionPage, .unreadable = true});
        auto region = std::make_unique<TModule>();
        region->Owner = &process_;
        region->Name = "$exR";
        region->Base = regionBase_;
        region->Size = 2 * kRegionPage;
        region->Kind = mkExecRegion;
        region_ = &process_.Modules.Add(std::move(region));
    }

    void Run(std::uint16_t offset, std::span<const std::uint8_t> patch, bool freeDuringWalk) {
        const std::uint64_t at = rangeStart_ + offset % rangeLength_;
        const std::size_t patched = std::min<std::size_t>(patch.size(), rangeStart_ + rangeLength_ - at);
        sim_->WriteBytes(module_->Base + at, patch.first(patched));
        std::vector<std::uint8_t> regionBytes(2 * kRegionPage, 0);
        std::copy_n(patch.begin(), std::min(patch.size(), regionBytes.size()), regionBytes.begin());
        sim_->WriteBytes(regionBase_, regionBytes);

        Scan();
        CheckUndoRestoresCleanCode();
        Walk(freeDuringWalk);

        sim_->WriteBytes(module_->Base + at, std::span(clean_).subspan(at, patched));
        system_.mappedCleanImages.clear();
        system_.fileReads = 0;
        system_.processOpens = 0;
        system_.processReads = 0;
    }

private:
    // The patch lands in the largest code range of the first code section:
    // the bytes a patch scan compares.
    void PickPatchedRange(const std::vector<std::uint8_t>& file) {
        const auto image = pe::PeImage::Parse(pe::ByteView(file), pe::Layout::File);
        const auto directories = pe::BuildDirectoryList(*image);
        for (const pe::SectionHeader& section : image->Sections()) {
            const std::uint32_t kind = section.Characteristics;
            const bool code = (kind & pe::kSectionCode) && !(kind & pe::kSectionWrite);
            if (!code) continue;
            const auto ranges =
                pe::SplitSection(section.VirtualAddress, section.SizeOfRawData, directories, image->SizeOfImage());
            for (const pe::CodeRange& range : ranges) {
                if (range.length <= rangeLength_) continue;
                rangeStart_ = range.start;
                rangeLength_ = range.length;
            }
            break;
        }
        if (rangeLength_ == 0) Finding("%s has no code range", kDllName);
    }

    void Scan() {
        for (const auto& module : process_.Modules) module->ReleaseScanData();
        StartScan(process_);
        ScanProcess(process_, ScanSwitches{.Patches = true}, environment_);
        for (const auto& hook : *process_.Hooks) {
            Touch(hook->TypeText);
            Touch(hook->OrigText);
            Touch(hook->NewText);
            Touch(hook->InfoText);
        }
    }

    // Writing back what every finding restores turns the scanned copy of the
    // module into its clean image again (where the scan read it).
    void CheckUndoRestoresCleanCode() {
        if (!module_->MemCopy) Finding("the module was not read");
        const auto copy = module_->MemCopy->Bytes();
        std::vector<std::uint8_t> undone(copy.begin(), copy.end());
        for (const auto& hook : *process_.Hooks) {
            if (hook->Module != module_) Finding("a finding of another entry: %s", hook->TypeText);
            const auto write = PlannedUnhookWrite(*hook);
            if (!write) continue;
            if (write->address < module_->Base || write->address - module_->Base > undone.size() ||
                write->clean.size() > undone.size() - (write->address - module_->Base))
                Finding("%s at 0x%x restores 0x%x bytes outside the module", hook->TypeText, write->address,
                        write->clean.size());
            std::copy(write->clean.begin(), write->clean.end(), undone.begin() + (write->address - module_->Base));
        }
        // Parts the scan left out of its copy (nothing compares them) hold zeros.
        for (const UnreadRange& range : module_->Unread) {
            if (!range.LeftOut() || range.offset >= undone.size()) continue;
            const auto end = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(range.offset + range.size, undone.size()));
            std::copy(clean_.begin() + static_cast<std::ptrdiff_t>(range.offset), clean_.begin() + end,
                      undone.begin() + static_cast<std::ptrdiff_t>(range.offset));
        }
        const auto differs = std::mismatch(undone.begin(), undone.end(), clean_.begin(), clean_.end());
        if (differs.first != undone.end()) {
            const auto rva = static_cast<std::uint64_t>(differs.first - undone.begin());
            Finding("after undoing all %d findings the byte at RVA 0x%x is %.2x, clean %.2x", process_.Hooks->Count(),
                    rva, *differs.first, *differs.second);
        }
    }

    void Walk(bool freeDuringWalk) {
        if (freeDuringWalk) {
            // The walker's first read copies the region; every later one finds its second page gone.
            int reads = 0;
            sim_->onRead = [this, reads](std::uint64_t, std::uint64_t) mutable {
                if (++reads == 2) sim_->RegionAt(regionBase_ + kRegionPage)->unreadable = true;
            };
        }
        // The region holds the same bytes as the patch; walking the whole
        // module as well would spend most of each run on its unchanged code.
        GetCodeReferences(*region_, process_, environment_);
        if (region_->References) {
            for (const TReference& reference : *region_->References) {
                if (!region_->Contains(reference.Origin) || reference.TargetModule == nullptr ||
                    !reference.TargetModule->Contains(reference.Target))
                    Finding("a reference from 0x%x to 0x%x outside its entries", reference.Origin, reference.Target);
            }
            region_->References.reset();
        }
        sim_->onRead = nullptr;
        sim_->RegionAt(regionBase_ + kRegionPage)->unreadable = false;
    }

    testing::SimulatedSystem system_;
    TModuleDatabase database_;
    Environment environment_{system_, database_, system_.directories};
    testing::SimProcess* sim_ = nullptr;
    TProcess process_;
    TModule* module_ = nullptr;
    TModule* region_ = nullptr;
    std::vector<std::uint8_t> clean_;  // the module as mapped, before any patch
    std::uint64_t rangeStart_ = 0;
    std::uint64_t rangeLength_ = 0;
    std::uint64_t regionBase_ = 0;
};

}  // namespace
}  // namespace corvalent::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvalent::fuzzing::SilenceLog();
    corvalent::ResetOptionsToBuiltIn();
    corvalent::DiscardMod = false;  // every finding stays, however large the patch
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalent::fuzzing;
    if (size < 3) return 0;
    const bool is64 = (data[0] & 1) != 0;
    static SimulatedTarget target32(false);
    static SimulatedTarget target64(true);
    const auto offset = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
    const std::span<const std::uint8_t> patch(data + 3, std::min(size - 3, kMaxPatch));
    (is64 ? target64 : target32).Run(offset, patch, (data[0] & 2) != 0);
    return 0;
}
