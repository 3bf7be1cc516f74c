#pragma once
// Builds small PE32 and PE32+ files in memory for tests that need a shape no
// real file has (duplicate export names, directories inside code, hostile
// headers). Sections are laid out one after another, file and section
// alignment 0x1000, so file offsets equal RVAs.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pe/pe_format.h"

namespace corvalent::testing {

class PeBuilder {
public:
    static constexpr std::uint32_t kAlignment = 0x1000;
    static constexpr std::uint32_t kNtOffset = 0x80;

    explicit PeBuilder(bool is64, std::uint64_t imageBase = 0x10000000) : is64_(is64), imageBase_(imageBase) {}

    // The RVA the next section will get.
    std::uint32_t NextRva() const { return nextRva_; }

    // Room for the headers (one page unless set; a long section table needs
    // more). Call before the first AddSection.
    void ReserveHeaders(std::uint32_t size) { headerSize_ = nextRva_ = Align(size); }

    // Appends a section; returns its RVA.
    std::uint32_t AddSection(const std::string& name, std::vector<std::uint8_t> data, std::uint32_t characteristics,
                             std::uint32_t virtualSize = 0) {
        Section section;
        std::memset(&section.header, 0, sizeof(section.header));
        std::memcpy(section.header.Name, name.data(), std::min<std::size_t>(name.size(), 8));
        section.header.VirtualAddress = nextRva_;
        section.header.VirtualSize = virtualSize != 0 ? virtualSize : static_cast<std::uint32_t>(data.size());
        section.header.SizeOfRawData = Align(static_cast<std::uint32_t>(data.size()));
        section.header.PointerToRawData = nextRva_;
        section.header.Characteristics = characteristics;
        section.data = std::move(data);
        nextRva_ += Align(std::max(section.header.VirtualSize, section.header.SizeOfRawData));
        sections_.push_back(std::move(section));
        return sections_.back().header.VirtualAddress;
    }

    void SetDirectory(std::uint32_t index, std::uint32_t rva, std::uint32_t size) { directories_[index] = {rva, size}; }

    // The file's bytes.
    std::vector<std::uint8_t> Build() const {
        std::vector<std::uint8_t> file(nextRva_, 0);
        Put<std::uint16_t>(file, 0, pe::kDosSignature);
        Put<std::uint32_t>(file, 60, kNtOffset);
        Put<std::uint32_t>(file, kNtOffset, pe::kNtSignature);
        pe::FileHeader header{};
        header.Machine = is64_ ? 0x8664 : 0x14C;
        header.NumberOfSections = static_cast<std::uint16_t>(sections_.size());
        header.SizeOfOptionalHeader = is64_ ? sizeof(pe::OptionalHeader64) : sizeof(pe::OptionalHeader32);
        header.Characteristics = 0x2102;  // executable, 32-bit machine, DLL
        Put(file, kNtOffset + 4, header);
        const std::uint32_t optionalOffset = kNtOffset + pe::kNtHeadersPrefixSize;
        if (is64_) {
            Put(file, optionalOffset, FillOptional<pe::OptionalHeader64>(pe::kPe32PlusMagic));
        } else {
            Put(file, optionalOffset, FillOptional<pe::OptionalHeader32>(pe::kPe32Magic));
        }
        std::uint32_t tableOffset = optionalOffset + header.SizeOfOptionalHeader;
        for (const Section& section : sections_) {
            Put(file, tableOffset, section.header);
            tableOffset += sizeof(pe::SectionHeader);
            std::memcpy(file.data() + section.header.PointerToRawData, section.data.data(), section.data.size());
        }
        return file;
    }

    template <typename T>
    static void Put(std::vector<std::uint8_t>& bytes, std::size_t offset, const T& value) {
        if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T));
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
    }

    static std::uint32_t Align(std::uint32_t value) { return (value + kAlignment - 1) & ~(kAlignment - 1); }

private:
    struct Section {
        pe::SectionHeader header;
        std::vector<std::uint8_t> data;
    };

    template <typename Optional>
    Optional FillOptional(std::uint16_t magic) const {
        Optional optional{};
        optional.Magic = magic;
        optional.ImageBase = static_cast<decltype(optional.ImageBase)>(imageBase_);
        optional.SectionAlignment = kAlignment;
        optional.FileAlignment = kAlignment;
        optional.SizeOfImage = nextRva_;
        optional.SizeOfHeaders = headerSize_;
        optional.NumberOfRvaAndSizes = pe::kDirectoryCount;
        std::memcpy(optional.DataDirectories, directories_, sizeof(directories_));
        return optional;
    }

    bool is64_;
    std::uint64_t imageBase_;
    std::uint32_t headerSize_ = kAlignment;
    std::uint32_t nextRva_ = kAlignment;  // the headers come first
    std::vector<Section> sections_;
    pe::DataDirectory directories_[pe::kDirectoryCount]{};
};

// An export directory with its tables and names, placed at `rva`.
struct ExportShape {
    std::string name;       // empty: exported by ordinal only
    std::uint32_t rva = 0;  // function RVA
    std::string forwarder;  // set: a forwarder text instead of an RVA
};
std::vector<std::uint8_t> BuildExportSection(std::uint32_t rva, std::uint32_t ordinalBase,
                                             const std::vector<ExportShape>& exports, std::uint32_t& directorySize);

// A base relocation section for 32-bit absolute addresses at the given RVAs.
std::vector<std::uint8_t> BuildRelocationSection(const std::vector<std::uint32_t>& rvas);

}  // namespace corvalent::testing
