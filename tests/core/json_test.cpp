// The compact writer must print exactly what the JSON library prints with
// invalid UTF-8 replaced: every answer body goes through it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "app/core/json.h"

namespace app {
namespace {

std::string library_text(const Json& v) { return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

TEST(DumpCompact, MatchesTheLibraryOnEveryKindOfValue) {
  const std::vector<Json> cases = {
      nullptr, true, false, 0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
      std::numeric_limits<uint64_t>::max(), 0.0, -0.0, 1.0, 0.1, 1e20, 1e21, 1e-7, 123456789.12, -0.005,
      std::nan(""), std::numeric_limits<double>::infinity(), 1.7976931348623157e308, 5e-324,
      "", "plain", "项目名称", "quote \" and \\ backslash", "\b\f\n\r\t", std::string("nul\0inside", 10),
      "\x01\x1f\x7f", "emoji \xF0\x9F\x98\x80",
      // not well-formed: lone continuation, cut sequence, overlong, surrogate, above U+10FFFF, stray lead
      "a\x80z", "cut \xE4\xB8", "overlong \xC0\xAF", "\xE0\x80\xAF", "surrogate \xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\xFF", "mixed \xE4\xB8\xAD\xFF\"\n",
      Json::array(), Json::object(), Json::array({1, "二", 3.5, nullptr, Json::object({{"k", Json::array()}})}),
      Json{{"b", 1}, {"a", Json{{"\xFF key", "v"}, {"嵌套", Json::array({true, false})}}}},
  };
  for (const auto& v : cases) EXPECT_EQ(dump_compact(v), library_text(v)) << library_text(v);
}

TEST(DumpCompact, MatchesTheLibraryOnRandomBytesAndNumbers) {
  std::mt19937_64 rng(20261215);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 12);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = len(rng); n > 0; --n) {
      // Mostly high bytes and controls, where the escaping and the replacement differ.
      int b = byte(rng);
      s.push_back(static_cast<char>(i % 3 == 0 ? (b | 0x80) : b));
    }
    Json v = Json{{s, s}, {"n", std::bit_cast<double>(rng())}};
    ASSERT_EQ(dump_compact(v), library_text(v)) << i;
  }
}

}  // namespace
}  // namespace app
