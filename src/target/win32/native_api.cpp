#include "target/win32/native_api.h"

namespace corvalent::win32::native {
namespace {

using QuerySystemInformationFn = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
using QueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using QueryInformationThreadFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using ProtectVirtualMemoryFn = LONG(NTAPI*)(HANDLE, PVOID*, PSIZE_T, ULONG, PULONG);
using WriteVirtualMemoryFn = LONG(NTAPI*)(HANDLE, PVOID, const void*, SIZE_T, PSIZE_T);
using CreateSectionFn = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, PVOID, PLARGE_INTEGER, ULONG, ULONG, HANDLE);
using MapViewOfSectionFn = LONG(NTAPI*)(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T, PLARGE_INTEGER, PSIZE_T,
                                            ULONG, ULONG, ULONG);
using UnmapViewOfSectionFn = LONG(NTAPI*)(HANDLE, PVOID);

template <typename Function>
Function Lookup(HMODULE module, const char* name) {
    if (module == nullptr) return nullptr;
    // FARPROC goes through void(*)(), the one function pointer type that
    // converts to any other without a cast-function-type warning.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

struct Entries {
    QuerySystemInformationFn querySystemInformation = nullptr;
    QueryInformationProcessFn queryInformationProcess = nullptr;
    QueryInformationThreadFn queryInformationThread = nullptr;
    ProtectVirtualMemoryFn protectVirtualMemory = nullptr;
    WriteVirtualMemoryFn writeVirtualMemory = nullptr;
    CreateSectionFn createSection = nullptr;
    MapViewOfSectionFn mapViewOfSection = nullptr;
    UnmapViewOfSectionFn unmapViewOfSection = nullptr;

    Entries() {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        querySystemInformation = Lookup<QuerySystemInformationFn>(ntdll, "NtQuerySystemInformation");
        queryInformationProcess = Lookup<QueryInformationProcessFn>(ntdll, "NtQueryInformationProcess");
        queryInformationThread = Lookup<QueryInformationThreadFn>(ntdll, "NtQueryInformationThread");
        protectVirtualMemory = Lookup<ProtectVirtualMemoryFn>(ntdll, "NtProtectVirtualMemory");
        writeVirtualMemory = Lookup<WriteVirtualMemoryFn>(ntdll, "NtWriteVirtualMemory");
        createSection = Lookup<CreateSectionFn>(ntdll, "NtCreateSection");
        mapViewOfSection = Lookup<MapViewOfSectionFn>(ntdll, "NtMapViewOfSection");
        unmapViewOfSection = Lookup<UnmapViewOfSectionFn>(ntdll, "NtUnmapViewOfSection");
    }
};

const Entries& Ntdll() {
    static const Entries entries;
    return entries;
}

}  // namespace

NtStatus QuerySystemInformation(ULONG infoClass, void* buffer, ULONG length, ULONG* returnLength) {
    const auto function = Ntdll().querySystemInformation;
    return function ? function(infoClass, buffer, length, returnLength) : kStatusProcedureNotFound;
}

NtStatus QueryInformationProcess(HANDLE process, ULONG infoClass, void* buffer, ULONG length,
                                 ULONG* returnLength) {
    const auto function = Ntdll().queryInformationProcess;
    return function ? function(process, infoClass, buffer, length, returnLength) : kStatusProcedureNotFound;
}

NtStatus QueryInformationThread(HANDLE thread, ULONG infoClass, void* buffer, ULONG length, ULONG* returnLength) {
    const auto function = Ntdll().queryInformationThread;
    return function ? function(thread, infoClass, buffer, length, returnLength) : kStatusProcedureNotFound;
}

NtStatus ProtectVirtualMemory(HANDLE process, void** base, SIZE_T* size, ULONG newProtect, ULONG* oldProtect) {
    const auto function = Ntdll().protectVirtualMemory;
    return function ? function(process, base, size, newProtect, oldProtect) : kStatusProcedureNotFound;
}

NtStatus WriteVirtualMemory(HANDLE process, void* base, const void* buffer, SIZE_T size, SIZE_T* written) {
    const auto function = Ntdll().writeVirtualMemory;
    return function ? function(process, base, buffer, size, written) : kStatusProcedureNotFound;
}

NtStatus CreateSection(HANDLE* section, ACCESS_MASK access, void* objectAttributes, LARGE_INTEGER* maximumSize,
                       ULONG pageProtection, ULONG allocationAttributes, HANDLE file) {
    const auto function = Ntdll().createSection;
    return function ? function(section, access, objectAttributes, maximumSize, pageProtection,
                               allocationAttributes, file)
                    : kStatusProcedureNotFound;
}

NtStatus MapViewOfSection(HANDLE section, HANDLE process, void** base, ULONG_PTR zeroBits, SIZE_T commitSize,
                          LARGE_INTEGER* sectionOffset, SIZE_T* viewSize, ULONG inheritDisposition,
                          ULONG allocationType, ULONG win32Protect) {
    const auto function = Ntdll().mapViewOfSection;
    return function ? function(section, process, base, zeroBits, commitSize, sectionOffset, viewSize,
                               inheritDisposition, allocationType, win32Protect)
                    : kStatusProcedureNotFound;
}

NtStatus UnmapViewOfSection(HANDLE process, void* base) {
    const auto function = Ntdll().unmapViewOfSection;
    return function ? function(process, base) : kStatusProcedureNotFound;
}

}  // namespace corvalent::win32::native
