/*
 * Reads and writes ZIP archives entirely in memory through libzip. read_package opens a read-only
 * archive over the caller's bytes and copies out every entry in index order, refusing any entry
 * whose declared size exceeds kMaxPartSize. write_package builds a new archive over an empty
 * buffer source and adds each part with DEFLATE level 6 and a fixed modification time. It then
 * closes the archive so libzip writes it into that buffer, and reads the buffer back into a
 * string. Failures throw std::runtime_error with a short tag, adding libzip's message where one is
 * available.
 */
#include "app/services/exports/zip_package.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

namespace app::services::exports {

namespace {

// Parts of a package the server reads are its own template: a generous bound
// that still refuses an archive that would inflate without end.
constexpr zip_uint64_t kMaxPartSize = 256ull << 20;

struct ArchiveCloser {
  // zip_discard closes the archive without writing anything back, which is all a read-only archive
  // needs.
  void operator()(zip_t* z) const { zip_discard(z); }
};

[[noreturn]] void fail(const std::string& what, zip_error_t* err) {
  // The message is built before zip_error_fini releases the error's strings.
  std::string message = what + ": " + zip_error_strerror(err);
  zip_error_fini(err);
  throw std::runtime_error(message);
}

}  // namespace

std::vector<PackagePart> read_package(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // With freep set to 0 the source reads the caller's string in place. `bytes` must therefore
  // outlive the archive, and it does, because the archive is released before this call returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) fail("zip source", &err);
  zip_t* raw = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!raw) {
    // When the open fails, the source is still owned here and must be freed; once the open
    // succeeds, the archive takes it over.
    zip_source_free(src);
    fail("zip open", &err);
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(raw);
  std::vector<PackagePart> parts;
  const zip_int64_t n = zip_get_num_entries(raw, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(raw, i, 0, &st) != 0) throw std::runtime_error("zip stat");
    // The declared size is checked before the part buffer is allocated. A header that claims an
    // enormous part is refused without allocating it.
    if (st.size > kMaxPartSize) throw std::runtime_error("zip part too large");
    PackagePart part{st.name, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(raw, i, 0);
    if (!f) throw std::runtime_error("zip part open");
    const zip_int64_t got = st.size ? zip_fread(f, part.data.data(), st.size) : 0;
    zip_fclose(f);
    // A read that returns fewer bytes than declared is refused, rather than returning a part
    // padded with zeros.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) throw std::runtime_error("zip part read");
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string write_package(const std::vector<PackagePart>& parts) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) fail("zip source", &err);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!archive) {
    zip_source_free(out);
    fail("zip create", &err);
  }
  // zip_source_keep adds a reference so the output buffer survives zip_close, which would
  // otherwise free the source together with the archive. Because of that extra reference, every
  // exit path below frees `out` itself.
  zip_source_keep(out);
  const time_t fixed_time = 315532800;  // 1980-01-01, the earliest ZIP time
  for (const auto& p : parts) {
    zip_source_t* s = zip_source_buffer(archive, p.data.data(), p.data.size(), 0);
    // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry instead of failing. Names
    // are stored flagged as UTF-8.
    const zip_int64_t idx = s ? zip_file_add(archive, p.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
    if (idx < 0) {
      if (s) zip_source_free(s);
      zip_discard(archive);
      zip_source_free(out);
      throw std::runtime_error("zip add " + p.name);
    }
    // Compression and modification time are applied when zip_close writes the entry. The fixed
    // time makes the same parts give the same bytes.
    zip_set_file_compression(archive, idx, ZIP_CM_DEFLATE, 6);
    zip_file_set_mtime(archive, idx, fixed_time, 0);
  }
  // zip_close writes the whole archive into `out`. If it fails, the archive is still open, so it
  // is discarded here.
  if (zip_close(archive) != 0) {
    std::string message = zip_strerror(archive);
    zip_discard(archive);
    zip_source_free(out);
    throw std::runtime_error("zip close: " + message);
  }
  std::string bytes;
  // The written archive is read back from the kept source: seek to the end for its length, rewind,
  // then read it in one call. A short read clears the result.
  if (zip_source_open(out) == 0) {
    zip_source_seek(out, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(out);
    zip_source_seek(out, 0, SEEK_SET);
    bytes.resize(size > 0 ? size : 0);
    if (size > 0 && zip_source_read(out, bytes.data(), size) != size) bytes.clear();
    zip_source_close(out);
  }
  zip_source_free(out);
  // A failure to open or read the buffer leaves `bytes` empty, and all such cases are reported as
  // one error.
  if (bytes.empty()) throw std::runtime_error("zip output");
  return bytes;
}

}  // namespace app::services::exports
