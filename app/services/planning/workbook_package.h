#pragma once
// The ZIP package of an uploaded workbook, opened under the upload limits of
// workbook_reader.h. Opening checks the whole directory (entry count,
// repeated names, encryption, declared sizes, running total, compression
// ratio) before any entry is unpacked; reading an entry inflates at most its
// declared size plus one byte and refuses any other size.
#include <memory>
#include <optional>
#include <string>

namespace app::services::planning {

class WorkbookPackage {
 public:
  // `bytes` must outlive the package. Throws ValidationError.
  explicit WorkbookPackage(const std::string& bytes);
  ~WorkbookPackage();
  WorkbookPackage(const WorkbookPackage&) = delete;
  WorkbookPackage& operator=(const WorkbookPackage&) = delete;

  // The unpacked entry, or nullopt when the package has no entry of that
  // name. Throws ValidationError.
  std::optional<std::string> read(const std::string& name);

 private:
  struct Archive;
  std::unique_ptr<Archive> archive_;
};

}  // namespace app::services::planning
