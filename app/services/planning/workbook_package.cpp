/*
 * Opens an uploaded workbook's bytes as a read-only ZIP archive and checks every directory entry
 * before anything is inflated; single entries are then unpacked on request. The constructor walks
 * the whole directory once through check_entry, so read only has to repeat the per-entry size
 * check and bound the bytes it actually inflates. Every refusal goes through refuse, which throws
 * ValidationError with the text the person sees.
 */
#include "app/services/planning/workbook_package.h"

#include <zip.h>

#include <set>

#include "app/core/errors.h"
#include "app/services/planning/workbook_reader.h"

namespace app::services::planning {

namespace {

[[noreturn]] void refuse(const char* message) { throw ValidationError(message); }

// Checks one directory entry against the limits; `total` is the running
// unpacked total of the entries before it.
void check_entry(const zip_stat_t& st, size_t& total) {
  if (st.encryption_method != ZIP_EM_NONE) refuse("不支持加密的 Excel 文件");
  if (st.size > MAX_ZIP_MEMBER_BYTES) refuse("Excel 文件解压后内容过大");
  total += st.size;
  if (total > MAX_ZIP_TOTAL_BYTES) refuse("Excel 文件解压后总内容过大");
  // Entries declaring zero bytes skip the ratio test. Example: an entry of 1,000,000 bytes packed
  // into 4,000 would allow at most 800,000, so it is refused; a non-empty entry claiming a
  // compressed size of 0 is refused outright.
  if (st.size > 0 && (st.comp_size == 0 || st.size > MAX_ZIP_COMPRESSION_RATIO * st.comp_size)) {
    refuse("Excel 文件压缩比例异常");
  }
}

}  // namespace

// Owns the libzip handle, and zip_discard closes it without writing anything back. Because
// archive_ is fully built before the constructor body runs, this destructor also runs when a later
// check in the constructor throws.
struct WorkbookPackage::Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip) zip_discard(zip);
  }
};

WorkbookPackage::WorkbookPackage(const std::string& bytes) : archive_(std::make_unique<Archive>()) {
  zip_error_t err;
  zip_error_init(&err);
  // The buffer source borrows `bytes` without copying it (freep is 0). On success
  // zip_open_from_source takes ownership of the source, so the source is freed by hand only when
  // opening failed.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src) archive_->zip = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!archive_->zip) {
    if (src) zip_source_free(src);
    refuse(INVALID_WORKBOOK_MESSAGE);
  }
  const zip_int64_t n = zip_get_num_entries(archive_->zip, 0);
  if (n < 0) refuse(INVALID_WORKBOOK_MESSAGE);
  if (static_cast<size_t>(n) > MAX_ZIP_ENTRIES) refuse("Excel 文件包含的内部文件过多");
  std::set<std::string> names;
  size_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Names are compared as raw bytes (ZIP_FL_ENC_RAW), the same way read locates them.
    if (zip_stat_index(archive_->zip, i, ZIP_FL_ENC_RAW, &st) != 0) refuse(INVALID_WORKBOOK_MESSAGE);
    const zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_ENCRYPTION_METHOD;
    if ((st.valid & needed) != needed) refuse(INVALID_WORKBOOK_MESSAGE);
    // The name set holds every entry seen so far, so a second entry with the same raw name is
    // refused before check_entry runs for it.
    if (!names.insert(st.name).second) refuse("Excel 文件包含重复的内部文件");
    check_entry(st, total);
  }
}

WorkbookPackage::~WorkbookPackage() = default;

std::optional<std::string> WorkbookPackage::read(const std::string& name) {
  const zip_int64_t index = zip_name_locate(archive_->zip, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_->zip, index, ZIP_FL_ENC_RAW, &st) != 0) refuse(INVALID_WORKBOOK_MESSAGE);
  if (st.size > MAX_ZIP_MEMBER_BYTES) refuse("Excel 文件解压后内容过大");
  zip_file_t* file = zip_fopen_index(archive_->zip, index, 0);
  if (!file) refuse(INVALID_WORKBOOK_MESSAGE);
  // The declared size is only a claim: inflate at most one byte beyond it.
  std::string data;
  data.reserve(st.size);
  // Reading up to one byte past the declared size is what exposes a longer stream. Example: an
  // entry declaring 10 bytes is read up to 11, and reaching 11 is refused as too large.
  const size_t cap = st.size + 1;
  char chunk[65536];
  bool failed = false;
  while (data.size() < cap) {
    const size_t want = std::min(sizeof chunk, cap - data.size());
    const zip_int64_t got = zip_fread(file, chunk, want);
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    data.append(chunk, static_cast<size_t>(got));
  }
  zip_fclose(file);
  if (data.size() > st.size) refuse("Excel 文件解压后内容过大");
  // A read error after fewer bytes than declared reports the entry as incomplete. An error after
  // exactly the declared size reports it as invalid.
  if (failed) refuse(data.size() < st.size ? "Excel 文件内部内容不完整" : INVALID_WORKBOOK_MESSAGE);
  if (data.size() != st.size) refuse("Excel 文件内部内容不完整");
  return data;
}

}  // namespace app::services::planning
