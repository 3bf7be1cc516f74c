#pragma once
// Files and names on the tool's own machine.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "target/target_access.h"

namespace corvalent::win32 {

std::optional<std::string> DosDeviceOf(char driveLetter);
SystemDirectories ReadSystemDirectories();
bool IsExistingFile(const std::string& path);
std::optional<FileStamp> FileStampOf(const std::string& path);
std::optional<std::vector<std::uint8_t>> ReadFileContents(const std::string& path);
FileWriteStatus WriteFileContents(const std::string& path, std::span<const std::uint8_t> bytes, bool replace);
bool MakeFolder(const std::string& path);

}  // namespace corvalent::win32
