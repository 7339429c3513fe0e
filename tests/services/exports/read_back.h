#pragma once
// Runs tests/services/exports/read_back.py on exported bytes: CSV through
// Python's csv module, workbooks through openpyxl. The JSON it prints, or
// a failed expectation when the reader refuses the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/core/config.h"
#include "app/core/json.h"
#include "tests/support/test_server.h"

namespace app::testing {

inline Json read_back(const std::string& mode, const std::string& bytes) {
  TempDir dir;
  const auto file = dir.path() / ("export." + mode);
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string script = (app::default_base_dir() / "tests/services/exports/read_back.py").string();
  const std::string command = "/usr/bin/python3 '" + script + "' " + mode + " '" + file.string() + "'";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << "the reader refused the " << mode << " file:\n" << out;
    if (status != 0) return Json();
  }
  auto parsed = parse_json(out);
  EXPECT_TRUE(parsed.ok()) << out;
  return parsed.value;
}

}  // namespace app::testing
