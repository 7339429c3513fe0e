#pragma once
// Hand-made ZIP archives for the workbook reader tests: each entry's bytes,
// method and directory fields can be set to anything, so that an archive can
// lie about its sizes, claim encryption or repeat a name.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace planning_test {

struct ZipEntry {
  std::string name;
  std::string data;          // the unpacked bytes
  bool deflate = true;
  std::optional<uint32_t> declared_size;  // directory's unpacked size (default: the real one)
  uint16_t flags = 0;        // general-purpose flags (bit 0: encrypted)
};

inline std::string deflate_raw(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

inline std::string build_zip(const std::vector<ZipEntry>& entries) {
  std::string out, directory;
  for (const auto& e : entries) {
    const std::string packed = e.deflate ? deflate_raw(e.data) : e.data;
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    const uint32_t size = e.declared_size.value_or(static_cast<uint32_t>(e.data.size()));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::string& s) {
      put16(s, 20);  // version needed
      put16(s, e.flags);
      put16(s, e.deflate ? 8 : 0);
      put16(s, 0);      // time
      put16(s, 0x21);   // date 1980-01-01
      put32(s, crc);
      put32(s, static_cast<uint32_t>(packed.size()));
      put32(s, size);
      put16(s, static_cast<uint32_t>(e.name.size()));
      put16(s, 0);  // extra
    };
    put32(out, 0x04034b50);
    common(out);
    out += e.name + packed;
    put32(directory, 0x02014b50);
    put16(directory, 20);  // version made by
    common(directory);
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += e.name;
  }
  const uint32_t dir_offset = static_cast<uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, dir_offset);
  put16(out, 0);
  return out;
}

constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kSheetRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";

inline std::string rels(const std::string& target, const std::string& type = kSheetRelType) {
  return "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId9\" Type=\"http://x/styles\" Target=\"styles.xml\"/>"
         "<Relationship Id=\"rId1\" Type=\"" + type + "\" Target=\"" + target + "\"/></Relationships>";
}

inline std::string sheet_xml(const std::string& sheet_data) {
  return std::string("<?xml version=\"1.0\"?><worksheet xmlns=\"") + kMainNs + "\"><sheetData>" + sheet_data +
         "</sheetData></worksheet>";
}

// An inline-string cell.
inline std::string inline_cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// A workbook package with the given sheet part (and shared strings when
// given), the sheet related as xl/worksheets/sheet1.xml.
inline std::string workbook(const std::string& sheet, const std::optional<std::string>& shared = std::nullopt,
                            const std::string& target = "worksheets/sheet1.xml") {
  std::vector<ZipEntry> entries = {
      {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
      {"xl/workbook.xml", std::string("<workbook xmlns=\"") + kMainNs + "\"/>"},
      {"xl/_rels/workbook.xml.rels", rels(target)},
      {"xl/worksheets/sheet1.xml", sheet},
  };
  if (shared) entries.push_back({"xl/sharedStrings.xml", *shared});
  return build_zip(entries);
}

}  // namespace planning_test
