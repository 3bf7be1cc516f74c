#pragma once
// Files of the machine the tests run on.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace corvalent::testing {

// Reads a file of the test machine; empty when it cannot be read.
inline std::vector<std::uint8_t> ReadHostFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.tellg()));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The first bytes of a file of the test machine (the headers of a PE file).
inline std::vector<std::uint8_t> ReadHostFileStart(const std::string& path, std::size_t length) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(length);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

}  // namespace corvalent::testing
