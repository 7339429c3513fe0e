#pragma once
// Small files shaped like Windows installers (the PE signature where the
// release store looks for it), for the release tests.
#include <cstddef>
#include <string>

namespace app::testing {

// `size` bytes (at least 68): "MZ", the PE header offset 64 at byte 60,
// "PE\0\0" at 64, then `fill`.
inline std::string fake_installer(size_t size, char fill = 'x') {
  std::string bytes(size, fill);
  bytes.replace(0, 2, "MZ");
  bytes.replace(60, 4, std::string("\x40\0\0\0", 4));
  bytes.replace(64, 4, std::string("PE\0\0", 4));
  return bytes;
}

}  // namespace app::testing
