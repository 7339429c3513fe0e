// What a browser gets: precompressed static copies chosen by Accept-Encoding,
// validators and cache policy of static files, and answers compressed on the
// fly only where it pays. Requests go through a raw client that leaves
// bodies as sent, so that each coding is checked by decoding it here.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/http/static_files.h"
#include "tests/support/test_server.h"

using app::Json;
using app::testing::TestServer;
namespace fs = std::filesystem;

namespace {

// The Accept-Encoding a typical browser sends, offering all three codings.
constexpr const char* BROWSER = "gzip, deflate, br";

// windowBits 15 + 16 makes zlib expect a gzip wrapper; the loop inflates through a 16 KiB buffer
// until inflate stops answering Z_OK, and only Z_STREAM_END counts as a whole stream, so truncated
// input fails the expectation.
std::string inflate_gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << "gzip stream incomplete";
  return out;
}

// One-shot decode into a buffer one byte longer than the expected plain size; size comes back as
// the number of bytes written, and the string is cut to that length.
std::string decode_brotli(const std::string& data, size_t plain_size) {
  std::string out(plain_size + 1, '\0');
  size_t size = out.size();
  auto rc = BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

// Creates missing folders first, so files can go straight into new subfolders.
void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The answer as it travels: no decoding by the client.
struct Raw {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  // An absent header reads as "", which the tests compare against to mean "not sent".
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

Raw raw(const TestServer& server, const std::string& method, const std::string& path, httplib::Headers headers = {}) {
  httplib::Client c("127.0.0.1", server.port());
  // Otherwise the client decodes the body itself and the test could not tell which coding was
  // sent.
  c.set_decompress(false);
  auto r = method == "HEAD" ? c.Head(path, headers) : c.Get(path, headers);
  // A transport failure throws instead of giving a zero status.
  if (!r) throw std::runtime_error("request failed: " + httplib::to_string(r.error()));
  return Raw{r->status, r->body, r->headers};
}

// A server with a JSON route of any size and a folder of static files with
// precompressed copies (distinct texts, so that the test sees which copy
// went out; larger than the compression threshold, so that a second
// compression would show).
class BrowserAnswers : public ::testing::Test {
 protected:
  // The server is started only after the test routes are registered; it and the files are shared
  // by every test in the suite.
  static void SetUpTestSuite() {
    server_ = new TestServer(app::testing::Env{}, false);
    using namespace app::http;
    server_->app().router().get(
        "/test/rows", anonymous(),
        [](Request& req) {
          Json rows = Json::array();
          // Each row repeats the same fields, so count drives the size: 760 rows pass 40 000 bytes
          // and 5 rows stay under 1024.
          for (int64_t i = 0; i < req.arg_int("count"); ++i)
            rows.push_back(Json{{"id", i}, {"project_name", "城南安置房项目"}, {"amount", 1234.5 + i}});
          return Response::json(rows);
        },
        {Field::query("count", FieldType::Integer).required()});
    server_->app().router().get("/test/picture", anonymous(), [](Request&) {
      // 5000 bytes of one letter would compress very well, yet are marked as an image.
      return Response::bytes(std::string(5000, 'p'), "image/png");
    });
    server_->start();
    // A random folder name keeps these files apart from the rest of the static folder.
    folder_ = "test-browser-" + app::random_hex(6);
    const fs::path dir = app::config().static_dir / folder_;
    // The name carries an eight-character hash under assets, which earns the immutable cache
    // policy.
    write_file(dir / "assets/index-Ab1_-x9Z.js", PLAIN);
    write_file(dir / "assets/index-Ab1_-x9Z.js.br", BR_COPY);
    write_file(dir / "assets/index-Ab1_-x9Z.js.gz", GZ_COPY);
    // Same content with a plain name, so only its cache policy differs from the asset's.
    write_file(dir / "settings.js", PLAIN);
    // No precompressed copies, so any coding it gets is made when it is read.
    write_file(dir / "notes.txt", std::string(4000, 'n'));
  }
  static void TearDownTestSuite() {
    // The folder sits in the real static folder, so it has to be removed.
    fs::remove_all(app::config().static_dir / folder_);
    delete server_;
    server_ = nullptr;
  }
  static std::string asset() { return "/static/" + folder_ + "/assets/index-Ab1_-x9Z.js"; }

  // About 3 kB of text against 2000-byte copies of single letters, so the body alone shows which
  // file went out.
  static inline const std::string PLAIN = "console.log('plain');" + std::string(3000, ' ');
  static inline const std::string BR_COPY = std::string(2000, 'b');
  static inline const std::string GZ_COPY = std::string(2000, 'g');
  static TestServer* server_;
  static std::string folder_;
};
TestServer* BrowserAnswers::server_ = nullptr;
std::string BrowserAnswers::folder_;

}  // namespace

TEST_F(BrowserAnswers, PrecompressedCopyFollowsAcceptEncoding) {
  struct Case {
    const char* accept;  // nullptr: header absent
    std::string encoding;
  };
  // q=0 excludes a coding, the higher q wins, names match without regard to case, * covers codings
  // not named otherwise, and a bad q value or an offer of only deflate or identity leaves the
  // plain file.
  for (const Case& c : {Case{BROWSER, "br"}, Case{"gzip", "gzip"}, Case{"br;q=0, gzip", "gzip"},
                        Case{"gzip;q=0.5, br;q=0.4", "gzip"}, Case{"BR", "br"}, Case{"*", "br"},
                        Case{"*;q=0.1, br;q=0", "gzip"}, Case{"deflate", ""}, Case{"identity", ""},
                        Case{"br;q=abc", ""}, Case{nullptr, ""}}) {
    httplib::Headers h;
    if (c.accept) h.emplace("Accept-Encoding", c.accept);
    Raw res = raw(*server_, "GET", asset(), h);
    const std::string label = c.accept ? c.accept : "(none)";
    ASSERT_EQ(res.status, 200) << label;
    EXPECT_EQ(res.header("Content-Encoding"), c.encoding) << label;
    // The body is the chosen file itself, sent unchanged.
    EXPECT_EQ(res.body, c.encoding == "br" ? BR_COPY : c.encoding == "gzip" ? GZ_COPY : PLAIN) << label;
    EXPECT_EQ(res.header("Content-Type"), "text/javascript; charset=utf-8") << label;
    // Vary is sent even when the plain file goes out.
    EXPECT_EQ(res.header("Vary"), "Accept-Encoding") << label;
  }
}

TEST_F(BrowserAnswers, CopyOlderThanItsFileIsIgnored) {
  const fs::path dir = app::config().static_dir / folder_ / "stale";
  write_file(dir / "page.js", PLAIN);
  write_file(dir / "page.js.br", BR_COPY);
  // The copy is made an hour older than its file, so it counts as stale.
  fs::last_write_time(dir / "page.js.br", fs::last_write_time(dir / "page.js") - std::chrono::hours(1));
  Raw res = raw(*server_, "GET", "/static/" + folder_ + "/stale/page.js", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(res.header("Content-Encoding"), "br");  // compressed on the fly instead
  // Decoded, the fresh stream gives the plain file rather than the stale copy of b's.
  EXPECT_EQ(decode_brotli(res.body, PLAIN.size()), PLAIN);
}

TEST_F(BrowserAnswers, HashedAssetsAreImmutableOtherFilesRevalidate) {
  struct Case {
    std::string path;
    std::string cache_control;
  };
  // Only the hashed asset is immutable; settings.js and a page outside the test folder revalidate,
  // and each carries an ETag.
  for (const Case& c : {Case{asset(), app::http::IMMUTABLE_CACHE},
                        Case{"/static/" + folder_ + "/settings.js", "no-cache"},
                        Case{"/static/download.html", "no-cache"}}) {
    Raw res = raw(*server_, "GET", c.path, {{"Accept-Encoding", BROWSER}});
    ASSERT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.header("Cache-Control"), c.cache_control) << c.path;
    EXPECT_FALSE(res.header("ETag").empty()) << c.path;
  }
  // Accepted names sit in an assets folder and end in a dash and eight letters, digits, _ or -, as
  // "Cue-A6h_" shows.
  for (const char* name : {"assets/index-DCHZciSK.js", "v4/assets/projectForm-Cue-A6h_.js", "assets/css-BZL6LuXH.css"})
    EXPECT_TRUE(app::http::is_content_hashed(name)) << name;
  // Refused: no assets folder, a six-character hash, a dot inside the hash, or no folder at all.
  for (const char* name : {"v4/index.html", "assets/settings.js", "assets/index-DCHZci.js", "lib/index-DCHZciSK.js",
                           "assets/index-DCHZ.iSK.js", "index-DCHZciSK.js"})
    EXPECT_FALSE(app::http::is_content_hashed(name)) << name;
}

TEST_F(BrowserAnswers, MatchingEtagAnswers304WithoutBody) {
  // "" sends an empty Accept-Encoding header, which gets the plain body.
  for (const char* accept : {BROWSER, "gzip", ""}) {
    for (const std::string& path : {asset(), "/static/" + folder_ + "/notes.txt"}) {
      const std::string label = path + " / " + accept;
      Raw first = raw(*server_, "GET", path, {{"Accept-Encoding", accept}});
      const std::string etag = first.header("ETag");
      ASSERT_FALSE(etag.empty()) << label;
      // An exact tag, its weak form, a list that contains it, and * all count as a match.
      for (const std::string& sent : {etag, "W/" + etag, "\"other\", " + etag, std::string("*")}) {
        Raw again = raw(*server_, "GET", path, {{"Accept-Encoding", accept}, {"If-None-Match", sent}});
        EXPECT_EQ(again.status, 304) << label << " " << sent;
        EXPECT_TRUE(again.body.empty()) << label;
        EXPECT_EQ(again.header("ETag"), etag) << label;
        // The 304 repeats the validator and cache policy of the full answer.
        EXPECT_EQ(again.header("Cache-Control"), first.header("Cache-Control")) << label;
      }
      // A tag that matches nothing gets the whole body again.
      Raw changed = raw(*server_, "GET", path, {{"Accept-Encoding", accept}, {"If-None-Match", "\"other\""}});
      EXPECT_EQ(changed.status, 200) << label;
      EXPECT_EQ(changed.body, first.body) << label;
    }
  }
  // Each coding has its own validator, whether copied or compressed when read.
  for (const std::string& path : {asset(), "/static/" + folder_ + "/notes.txt"}) {
    std::set<std::string> tags;
    // br, gzip and plain each give a different ETag, both for the asset with copies and for
    // notes.txt compressed when read.
    for (const char* accept : {"br", "gzip", ""}) tags.insert(raw(*server_, "GET", path, {{"Accept-Encoding", accept}}).header("ETag"));
    EXPECT_EQ(tags.size(), 3u) << path;
  }
}

TEST_F(BrowserAnswers, PageStaysUncachedAndAlwaysWhole) {
  Raw first = raw(*server_, "GET", "/v4", {{"Accept-Encoding", BROWSER}});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  // Even * gets the full page rather than a 304.
  Raw again = raw(*server_, "GET", "/v4", {{"Accept-Encoding", BROWSER}, {"If-None-Match", "*"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.header("Cache-Control"), "no-store");
  EXPECT_EQ(again.body, first.body);
}

TEST_F(BrowserAnswers, AnswersAreCompressedOnlyWherePays) {
  // 760 rows make an answer well above the compression threshold.
  const std::string large_path = "/test/rows?count=760";
  const std::string plain = raw(*server_, "GET", large_path).body;
  ASSERT_GT(plain.size(), 40000u);
  const std::string small = raw(*server_, "GET", "/test/rows?count=5").body;
  ASSERT_LT(small.size(), 1024u);
  const std::string picture(5000, 'p');

  struct Case {
    std::string path;
    std::string accept;
    std::string encoding;
    std::string expected;  // after decoding
  };
  // The large answer follows Accept-Encoding; the 5-row answer and the picture go out plain even
  // to a browser.
  for (const Case& c : {Case{large_path, BROWSER, "br", plain}, Case{large_path, "gzip", "gzip", plain},
                        Case{large_path, "br;q=0.2, gzip;q=0.9", "gzip", plain}, Case{large_path, "", "", plain},
                        Case{large_path, "deflate", "", plain}, Case{"/test/rows?count=5", BROWSER, "", small},
                        Case{"/test/picture", BROWSER, "", picture}}) {
    const std::string label = c.path + " / " + c.accept;
    Raw res = raw(*server_, "GET", c.path, {{"Accept-Encoding", c.accept}});
    ASSERT_EQ(res.status, 200) << label;
    EXPECT_EQ(res.header("Content-Encoding"), c.encoding) << label;
    // decode_brotli's buffer is sized from the expected text.
    if (c.encoding == "br") EXPECT_EQ(decode_brotli(res.body, c.expected.size()), c.expected) << label;
    if (c.encoding == "gzip") EXPECT_EQ(inflate_gzip(res.body), c.expected) << label;
    if (c.encoding.empty()) EXPECT_EQ(res.body, c.expected) << label;
    // A compressed answer must come out under a quarter of the plain size.
    if (!c.encoding.empty()) EXPECT_LT(res.body.size(), c.expected.size() / 4) << label;
    // Vary is sent only where a coding could have been chosen, the large JSON answer.
    EXPECT_EQ(res.header("Vary"), c.path == large_path ? "Accept-Encoding" : "") << label;
    // Content-Length counts the bytes sent, compressed or not.
    EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size())) << label;
  }
}

TEST_F(BrowserAnswers, HeadReportsTheSizeGetSends) {
  // Large and small JSON, a file with copies, and a file compressed when read.
  for (const std::string& path : {std::string("/test/rows?count=760"), std::string("/test/rows?count=5"), asset(),
                                  std::string("/static/" + folder_ + "/notes.txt")}) {
    for (const char* accept : {BROWSER, "gzip", ""}) {
      const std::string label = path + " / " + accept;
      Raw get = raw(*server_, "GET", path, {{"Accept-Encoding", accept}});
      Raw head = raw(*server_, "HEAD", path, {{"Accept-Encoding", accept}});
      EXPECT_EQ(head.status, 200) << label;
      EXPECT_TRUE(head.body.empty()) << label;
      // HEAD sends no body but reports the length and coding GET sends for the same
      // Accept-Encoding.
      EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size())) << label;
      EXPECT_EQ(head.header("Content-Encoding"), get.header("Content-Encoding")) << label;
    }
  }
}
