#pragma once
// The ntdll entry points the seam uses. They are looked up at run time in the
// loaded ntdll.dll, so no import library is needed; a missing entry point
// answers STATUS_PROCEDURE_NOT_FOUND.

#include <windows.h>

#include "target/target_access.h"

namespace corvalent::win32::native {

inline constexpr NtStatus kStatusInvalidParameter = static_cast<NtStatus>(0xC000000Du);
inline constexpr NtStatus kStatusProcedureNotFound = static_cast<NtStatus>(0xC000007Au);

inline constexpr ULONG kSystemProcessInformation = 5;
inline constexpr ULONG kProcessBasicInformation = 0;
inline constexpr ULONG kProcessWow64Information = 26;
inline constexpr ULONG kProcessImageFileName = 27;
inline constexpr ULONG kThreadQuerySetWin32StartAddress = 9;

inline constexpr ACCESS_MASK kSectionAllAccess = 0xF001F;
inline constexpr ULONG kSecImage = 0x1000000;
inline constexpr ULONG kViewShare = 1;

NtStatus QuerySystemInformation(ULONG infoClass, void* buffer, ULONG length, ULONG* returnLength);
NtStatus QueryInformationProcess(HANDLE process, ULONG infoClass, void* buffer, ULONG length,
                                 ULONG* returnLength);
NtStatus QueryInformationThread(HANDLE thread, ULONG infoClass, void* buffer, ULONG length, ULONG* returnLength);
// May round *base down and *size up to page boundaries.
NtStatus ProtectVirtualMemory(HANDLE process, void** base, SIZE_T* size, ULONG newProtect, ULONG* oldProtect);
NtStatus WriteVirtualMemory(HANDLE process, void* base, const void* buffer, SIZE_T size, SIZE_T* written);
NtStatus CreateSection(HANDLE* section, ACCESS_MASK access, void* objectAttributes, LARGE_INTEGER* maximumSize,
                       ULONG pageProtection, ULONG allocationAttributes, HANDLE file);
NtStatus MapViewOfSection(HANDLE section, HANDLE process, void** base, ULONG_PTR zeroBits, SIZE_T commitSize,
                          LARGE_INTEGER* sectionOffset, SIZE_T* viewSize, ULONG inheritDisposition,
                          ULONG allocationType, ULONG win32Protect);
NtStatus UnmapViewOfSection(HANDLE process, void* base);

}  // namespace corvalent::win32::native
