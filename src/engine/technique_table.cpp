/*
 * Holds the constant data that ties a kind of change on certain functions to a technique's name
 * and ATT&CK id, with two accessors over it. Rules refer to the name arrays through spans and to
 * changes through a mask of shape bits. No matching happens here: whoever asks for the rules must
 * try them front to back, since several overlap and their order decides the label.
 */
#include "engine/technique_table.h"

#include <array>

namespace corvalent {
namespace {

using Names = std::string_view;

constexpr std::array<Names, 1> kAmsi = {"amsi.dll"};
// The written count must follow the list: one name too many does not compile, but one too few
// leaves an empty name at the end without any error.
constexpr std::array<Names, 4> kAmsiScanEntries = {"AmsiScanBuffer", "AmsiScanString", "AmsiOpenSession",
                                                   "AmsiInitialize"};

constexpr std::array<Names, 1> kNtdll = {"ntdll.dll"};
// ntdll exports a system call under both an Nt and a Zw name, so both spellings are listed.
constexpr std::array<Names, 9> kEtwWriters = {
    "EtwEventWrite", "EtwEventWriteFull", "EtwEventWriteTransfer", "EtwEventWriteEx", "EtwEventWriteString",
    "NtTraceEvent",  "ZwTraceEvent",      "NtTraceControl",        "ZwTraceControl"};

// Where credential stealers and keyloggers sit: the credential manager, the
// logon and SSPI entry points, DPAPI, the credential prompts, and the
// keyboard state functions (with their system-call stubs in win32u.dll).
constexpr std::array<Names, 9> kCredentialModules = {"advapi32.dll", "sechost.dll", "secur32.dll",
                                                     "sspicli.dll",  "crypt32.dll", "dpapi.dll",
                                                     "credui.dll",   "user32.dll",  "win32u.dll"};
constexpr std::array<Names, 24> kCredentialFunctions = {
    "CredReadA",          "CredReadW",          "CredEnumerateA",         "CredEnumerateW",
    "LogonUserA",         "LogonUserW",         "LsaLogonUser",           "SspiPrepareForCredRead",
    "AcquireCredentialsHandleA", "AcquireCredentialsHandleW", "CryptUnprotectData", "CryptProtectData",
    "CredUIPromptForCredentialsA", "CredUIPromptForCredentialsW", "CredUIPromptForWindowsCredentialsW",
    "CredUnPackAuthenticationBufferW", "GetAsyncKeyState", "GetKeyState", "GetKeyboardState", "GetRawInputData",
    "NtUserGetAsyncKeyState", "NtUserGetKeyState", "NtUserGetKeyboardState", "NtUserGetRawInputData"};

// Narrow rules must stay ahead of broad ones. A detoured NtTraceControl (bit 2, value 4) fits both
// the second and the third rule and is labelled ETW blinding because that comes first. A
// breakpoint on AmsiScanBuffer is taken by the first rule, while one on CredReadW passes the
// credential rule, whose mask lacks that bit, and reaches the last.
constexpr std::array<TechniqueRule, 7> kRules = {{
    {kAmsi, kAmsiScanEntries, false, kCodeShapes | kSlotShapes | csBreakpoint, "AMSI bypass", "T1562.001",
     "content no longer reaches the antimalware provider"},
    {kNtdll, kEtwWriters, false, kCodeShapes | kSlotShapes | csBreakpoint, "ETW blinding", "T1562.006",
     "the process's events no longer reach Event Tracing for Windows"},
    {kNtdll, {}, true, kCodeShapes | csStubCopied, "system-call stub tampering", "T1106",
     "the call no longer enters the kernel the way the system's stub does"},
    {kCredentialModules, kCredentialFunctions, false, kCodeShapes | kSlotShapes, "credential and input API hook",
     "T1056.004", "what passes through it (credentials, keystrokes) can be read by the hook"},
    {{}, {}, false, csInjectedCode, "code injection", "T1055",
     "private executable memory whose code calls into the loaded modules: code written into the process"},
    {{}, {}, false, csHiddenImage, "code injection", "T1055",
     "an image mapped without a loader entry: a module loaded by hand, hidden from the loader's list"},
    {{}, {}, false, csBreakpoint | csGuardedPage, "exception-handler hook", "",
     "an exception handler can take over execution there without a byte of code changed"},
}};

}  // namespace

// The span views static data, so callers may keep it and the views inside it.
std::span<const TechniqueRule> TechniqueRules() { return kRules; }

// Expects exactly one bit: a mask such as csDetour | csPatched (4 | 8 = 12) equals no case and
// gives an empty text.
std::string_view ShapeText(ChangeShape shape) {
    switch (shape) {
    case csEarlyReturn: return "returns at once";
    case csFlippedBranch: return "has a conditional jump flipped";
    case csDetour: return "is detoured";
    case csPatched: return "is patched";
    case csCallNumberChanged: return "asks for another system call";
    case csStubSequenceChanged: return "has its system-call sequence changed";
    case csStubCopied: return "leads to a copy of a system-call stub";
    case csImportRedirected: return "is imported through a redirected slot";
    case csExportRedirected: return "is exported with another address";
    case csBreakpoint: return "has a hardware breakpoint on it";
    case csGuardedPage: return "lies on a guarded page";
    case csInjectedCode: return "is injected code";
    case csHiddenImage: return "is a hidden image";
    }
    // With no default case above, compilers that check enum switches can warn when a new shape has
    // no text.
    return {};
}

}  // namespace corvalent
