#pragma once
// What a thread scan knows about the code of one target: its regions as the
// system reports them (queried once each), the clean images of its modules
// relocated to where the target loaded them, with their unwind data (the
// image the module's scan compared with or one the run keeps, else mapped on
// first use), and what each address is as a return address.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "discovery/environment.h"
#include "discovery/process.h"
#include "disasm/disassembler.h"
#include "engine/stack_walk.h"
#include "target/region_cache.h"

namespace corvalent {

// Committed, not guarded, and with a protection that executes or that reads.
bool IsExecutable(const MemoryRegion& region);
bool IsReadable(const MemoryRegion& region);

class TargetCode final : public CodeOracle {
public:
    TargetCode(const TProcess& process, const Environment& environment, ProcessHandle& handle, disasm::CodeMode mode);
    ~TargetCode() override;

    const CleanCode* CleanCodeAt(std::uint64_t address) override;
    ReturnSite Classify(std::uint64_t address) override;
    bool InSystemModule(std::uint64_t address) override;

    // The region holding the address, as first asked; nothing when the query fails.
    const MemoryRegion* RegionAt(std::uint64_t address) { return regions_.At(handle_, address); }
    // The listed entry holding the address, when it is an image whose clean file maps.
    const TModule* ImageModuleAt(std::uint64_t address);
    // Whether the target's bytes at the address differ from its clean image
    // (`length` bytes, fewer at the end of the image); nothing when either
    // side cannot be read.
    std::optional<bool> DiffersFromFile(std::uint64_t address, std::uint32_t length);

private:
    struct ModuleCode;
    ModuleCode* CodeOf(const TModule& module);
    std::shared_ptr<const TCleanImage> RelocatedImageOf(const TModule& module);
    // Reads the target's bytes after asking their region's protection anew.
    bool ReadLive(std::uint64_t address, std::span<std::uint8_t> into);

    const TProcess& process_;
    TargetAccess& system_;
    SystemDirectories directories_;
    const TCleanImageCache* sharedImages_;  // nothing: no image outlives its scan
    ProcessHandle& handle_;
    disasm::CodeMode mode_;
    RegionCache regions_;
    std::unordered_map<const TModule*, std::unique_ptr<ModuleCode>> modules_;
    std::unordered_map<std::uint64_t, ReturnSite> sites_;
};

}  // namespace corvalent
