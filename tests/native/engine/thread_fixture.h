#pragma once
// A simulated process of real Wine DLLs with room for thread stacks, private
// code that calls through a pointer, private data, and what the thread scan
// knows about its code.

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/thread_code.h"
#include "native/engine/call_stacks.h"
#include "native/engine/engine_fixture.h"

namespace corvalent::testing {

class ThreadStackTest : public EngineTest {
protected:
    static constexpr std::uint64_t kStackBase = 0x00200000;
    static constexpr std::uint64_t kStackSize = 0x10000;
    static constexpr std::uint64_t kTop = kStackBase + 0x8000;  // frame 0's stack pointer
    static constexpr std::uint64_t kPrivateCode = 0x00400000;
    static constexpr std::uint64_t kPrivateData = 0x00500000;
    // The return site of the private code: it follows a call through a pointer.
    static constexpr std::uint64_t kPrivateReturnSite = kPrivateCode + 0x106;

    void Load(bool is64, const std::vector<std::string>& more = {}) {
        std::vector<std::string> dlls = {"kernel32.dll"};
        dlls.insert(dlls.end(), more.begin(), more.end());
        LoadProcess(is64, dlls);
        sim_->AddRegion({.base = kStackBase, .size = kStackSize, .protect = memory::kReadWrite});
        sim_->AddRegion({.base = kPrivateData, .size = 0x1000, .protect = memory::kReadWrite});
        sim_->AddRegion({.base = kPrivateCode, .size = 0x1000, .protect = memory::kExecuteReadWrite});
        Patch(kPrivateCode + 0x100, {0xFF, 0x15, 0, 0, 0, 0});
        handle_ = system_.OpenProcess(1234, access::kProcessQueryInformation | access::kProcessVmRead);
        code_ = std::make_unique<TargetCode>(process_, environment_, *handle_, is64 ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32);
        ntdll_ = CleanFile::Of(is64, "ntdll.dll", loader_->BaseOf("ntdll.dll"));
        kernelbase_ = CleanFile::Of(is64, "kernelbase.dll", loader_->BaseOf("kernelbase.dll"));
        kernel32_ = CleanFile::Of(is64, "kernel32.dll", loader_->BaseOf("kernel32.dll"));
    }

    // A Wine DLL loaded from the program's folder, as the program's own code:
    // nothing says it keeps frame pointers. Call before the code is asked about.
    CleanFile LoadProgramDll(bool is64, const std::string& name) {
        const std::uint64_t base = loader_->LoadFile("C:\\apps\\" + name, ReadHostFile(WinePeFile(is64, name)));
        RefreshModules();
        code_ = std::make_unique<TargetCode>(process_, environment_, *handle_, is64 ? disasm::CodeMode::x86_64 : disasm::CodeMode::x86_32);
        return CleanFile::Of(is64, name, base);
    }

    // The return instruction of ntdll's system call stub, where a waiting thread stands.
    std::uint64_t StubReturn(bool is64) const {
        const std::uint64_t stub = ntdll_.ExportAddress("NtDelayExecution");
        const std::uint8_t* bytes = ntdll_.bytes.data() + (stub - ntdll_.base);
        // 64-bit: syscall; ret. 32-bit: call edx; ret 8.
        const std::vector<std::uint8_t> before = is64 ? std::vector<std::uint8_t>{0x0F, 0x05, 0xC3} : std::vector<std::uint8_t>{0xFF, 0xD2, 0xC2};
        const auto found = std::search(bytes, bytes + 32, before.begin(), before.end());
        EXPECT_NE(found, bytes + 32);
        return stub + (found - bytes) + 2;
    }

    void ClearStack() {
        const std::vector<std::uint8_t> zeros(kStackSize);
        sim_->WriteBytes(kStackBase, zeros);
    }

    std::unique_ptr<ProcessHandle> handle_;
    std::unique_ptr<TargetCode> code_;
    CleanFile ntdll_, kernelbase_, kernel32_;
};

}  // namespace corvalent::testing
