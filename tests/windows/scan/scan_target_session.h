#pragma once
// One start of the scan target for a whole test program (a start costs most
// of a minute under emulated 32-bit Wine), with what it reported about itself.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace corvalent::testing {

class ScanTargetSession {
public:
    // Starts scan_target.exe with the argument once; later calls with the same argument return the same session.
    static ScanTargetSession& Get(const std::wstring& argument);
    // The same for the i686 build's scan_target.exe, which runs here as a
    // WOW64 process (an emulated start costs most of a minute): for the
    // x86_64 build's tests of WOW64 processes. The i686 build of the same
    // tree lies in its preset's folder beside this one.
    static ScanTargetSession& GetI686(const std::wstring& argument);
    // The target with every hook applied. An i686 target under Wine (WOW64,
    // emulated by qemu-user) has no hardware-breakpoint worker: once one of
    // its threads was suspended, region queries from other processes never
    // return there (tests/WINE-NOTES.md).
    static ScanTargetSession& Hooked();

    DWORD Pid() const { return child_->Id(); }
    bool Ready() const { return ready_; }
    // A value the target reported ("name=hex"); 0 when it did not.
    std::uint64_t Value(const std::string& name) const;

private:
    static ScanTargetSession& Start(const std::wstring& program, const std::wstring& argument);

    std::unique_ptr<ChildProcess> child_;
    std::map<std::string, std::uint64_t> values_;
    bool ready_ = false;
};

}  // namespace corvalent::testing
