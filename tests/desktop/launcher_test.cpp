// The launcher's plain rules: files of the desktop user, the start-up
// message, centring, environment defaults and the uninstall command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/core/paths.h"
#include "desktop/launcher.h"
#include "tests/support/test_server.h"

namespace app::desktop {
namespace {

namespace fs = std::filesystem;
using app::testing::map_env;
using app::testing::TempDir;

// Each case gives default_credential_path an environment built by map_env. The expected paths show
// that the override is trimmed and normalised, so /srv/u/../v/./cred.dat becomes /srv/v/cred.dat.
// The launcher log and the webview storage are both placed under the credential file's parent
// folder, so moving the credential path moves them too.
TEST(DesktopFiles, CredentialFolderHoldsLogAndWebviewStorage) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string credential;
  };
  std::vector<Case> cases = {
      {{{"PROJECT_SETTLEMENT_CREDENTIAL_PATH", " /srv/u/cred.dat "}}, "/srv/u/cred.dat"},
      {{{"PROJECT_SETTLEMENT_CREDENTIAL_PATH", "/srv/u/../v/./cred.dat"}}, "/srv/v/cred.dat"},
      // Blank counts as unset; the per-user data folder follows XDG_DATA_HOME.
      {{{"PROJECT_SETTLEMENT_CREDENTIAL_PATH", "  "}, {"XDG_DATA_HOME", "/home/a/data"}},
       "/home/a/data/velmark/desktop_credentials.dat"},
      {{{"XDG_DATA_HOME", "/x"}}, "/x/velmark/desktop_credentials.dat"},
  };
  for (const auto& c : cases) {
    fs::path cred = default_credential_path(map_env(c.env));
    EXPECT_EQ(cred, fs::path(c.credential));
    EXPECT_EQ(launcher_log_path(cred), cred.parent_path() / "logs" / "desktop_launcher.log");
    EXPECT_EQ(webview_storage_dir(cred), cred.parent_path() / "formal_v4_webview");
  }
  // With an empty environment the path falls back to .local/share under the home folder. The
  // expected value goes through absolute_normal, so the comparison does not depend on how the home
  // path is spelled.
  fs::path home_default = default_credential_path(map_env({}));
  EXPECT_EQ(home_default, absolute_normal(expand_user("~") / ".local/share/velmark/desktop_credentials.dat"));
}

// The message is a fixed prefix, the reason, a blank line and then the log path. describe_failure
// puts the exception's type name before its what() text.
TEST(DesktopStartup, FailureMessageIsExact) {
  EXPECT_EQ(startup_failure_message("本地服务启动超时，请稍后重试。", "/home/u/.local/share/velmark/logs/desktop_launcher.log"),
            "Talvenor项目经营结算系统启动失败：本地服务启动超时，请稍后重试。\n\n"
            "详细日志：/home/u/.local/share/velmark/logs/desktop_launcher.log");
  EXPECT_EQ(describe_failure(std::runtime_error("boom")), "std::runtime_error: boom");
}

TEST(DesktopStartup, CentredPosition) {
  struct Case {
    int sw, sh;
    Position expected;
  };
  std::vector<Case> cases = {
      {1920, 1080, {745, 325}},  // (1920-430) div 2, (1080-430) div 2
      {1366, 768, {468, 169}},   // 936 div 2, 338 div 2
      {1025, 431, {297, 0}},     // 595 div 2 = 297; 1 div 2 = 0
      {400, 300, {0, 0}},        // a screen smaller than the window: never negative
  };
  // The expected positions are computed with 430 for both width and height, so they hold only
  // while AUTH_WINDOW_WIDTH and AUTH_WINDOW_HEIGHT keep that size.
  for (const auto& c : cases)
    EXPECT_EQ(centred_position(c.sw, c.sh, AUTH_WINDOW_WIDTH, AUTH_WINDOW_HEIGHT), c.expected) << c.sw;
}

// setenv changes the whole test process, so the three variables are saved first and put back at
// the end. Later tests then see what they had before.
TEST(DesktopStartup, EnvironmentDefaultsOnlyWhenAbsent) {
  const char* names[] = {"PROJECT_SETTLEMENT_USE_USER_DATA", "PROJECT_SETTLEMENT_ACCOUNT_URL",
                         "PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ::unsetenv("PROJECT_SETTLEMENT_USE_USER_DATA");
  ::setenv("PROJECT_SETTLEMENT_ACCOUNT_URL", "", 1);  // present though empty: kept
  ::setenv("PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL", "https://cloud.example", 1);
  // The first call fills only the variable that is unset. ACCOUNT_URL is present but empty and
  // stays empty, so presence decides, not content.
  apply_environment_defaults();
  EXPECT_STREQ(std::getenv("PROJECT_SETTLEMENT_USE_USER_DATA"), "1");
  EXPECT_STREQ(std::getenv("PROJECT_SETTLEMENT_ACCOUNT_URL"), "");
  EXPECT_STREQ(std::getenv("PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL"), "https://cloud.example");
  ::unsetenv("PROJECT_SETTLEMENT_ACCOUNT_URL");
  // Once ACCOUNT_URL is removed, a second call fills it with SETTLEMENT_DESKTOP_ACCOUNT_URL.
  // Running the function again leaves the values it set earlier unchanged.
  apply_environment_defaults();
  EXPECT_STREQ(std::getenv("PROJECT_SETTLEMENT_ACCOUNT_URL"), SETTLEMENT_DESKTOP_ACCOUNT_URL);
  for (const auto& [n, v] : saved) {
    if (v)
      ::setenv(n.c_str(), v->c_str(), 1);
    else
      ::unsetenv(n.c_str());
  }
}

// The test runs in a forked child, because closing stdout and stderr in the test process itself
// would cut off gtest's own output. The child's exit status carries the result.
TEST(DesktopStartup, MissingStandardStreamsGoToTheNullDevice) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    // After the call both descriptors must be open, so F_GETFD does not return -1. A one-byte
    // write to stdout must also return 1.
    ensure_standard_streams();
    bool ok = ::fcntl(STDOUT_FILENO, F_GETFD) != -1 && ::fcntl(STDERR_FILENO, F_GETFD) != -1 &&
              ::write(STDOUT_FILENO, "x", 1) == 1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // WIFEXITED rules out a child killed by a signal, and exit status 0 means every check in the
  // child passed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- uninstall command ---------------------------------------------------

class UninstallTest : public ::testing::Test {
 protected:
  // Each test gets its own root. "tmp" is the allowed folder and "outside" is a sibling that
  // result paths must never reach.
  TempDir root;
  fs::path temp() const { return root.path() / "tmp"; }
  void SetUp() override {
    fs::create_directories(temp() / "sub");
    fs::create_directories(root.path() / "outside");
  }
  // asked counts how often a callback made by answer ran. A refused command can then be shown to
  // end before its ask step.
  int asked = 0;
  std::function<int()> answer(int code) {
    return [this, code] {
      ++asked;
      return code;
    };
  }
  // The names are sorted so that listing comparisons do not depend on directory iteration order.
  std::vector<std::string> files_in(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(UninstallTest, RefusedPathsGiveTheirMessage) {
  // A file link to a target that does not exist and a folder link into "outside" let the cases
  // below check two things: links are not followed out of tmp, and a link is not accepted as the
  // result file.
  fs::create_symlink(root.path() / "outside" / "target", temp() / "link");
  fs::create_directory_symlink(root.path() / "outside", temp() / "dirlink");
  std::string t = temp().string();
  struct Case {
    std::string raw;
    const char* message;
  };
  std::vector<Case> cases = {
      {(root.path() / "outside" / "r.txt").string(), RESULT_PATH_OUTSIDE_TEMP_MESSAGE},
      {t + "/../outside/r.txt", RESULT_PATH_OUTSIDE_TEMP_MESSAGE},  // dot segments resolved first
      {t + "x/r.txt", RESULT_PATH_OUTSIDE_TEMP_MESSAGE},            // a name that only starts like it
      {t + "/dirlink/r.txt", RESULT_PATH_OUTSIDE_TEMP_MESSAGE},     // a folder link leading out
      {t, RESULT_PATH_INVALID_MESSAGE},                             // the directory itself
      {t + "/", RESULT_PATH_INVALID_MESSAGE},
      {t + "/sub/..", RESULT_PATH_INVALID_MESSAGE},
      {t + "/missing/r.txt", RESULT_PATH_INVALID_MESSAGE},  // folder does not exist
      {t + "/link", RESULT_PATH_INVALID_MESSAGE},           // an existing link as the file
      {t + "/sub", RESULT_PATH_INVALID_MESSAGE},            // an existing folder as the file
  };
  for (const auto& c : cases) {
    try {
      validate_uninstall_result_path(c.raw, temp());
      ADD_FAILURE() << "accepted " << c.raw;
    } catch (const UninstallPathError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.raw;
    }
    // Every refused path also makes the full command return EXIT_UNINSTALL_FAILED before answer(0)
    // runs. The check on asked after the loop confirms this.
    EXPECT_EQ(run_uninstall_command({UNINSTALL_COMMAND, c.raw}, temp(), answer(0)), EXIT_UNINSTALL_FAILED) << c.raw;
  }
  EXPECT_EQ(asked, 0);
  // No case created anything outside tmp: neither the result file nor the dangling link's target.
  EXPECT_FALSE(fs::exists(root.path() / "outside" / "r.txt"));
  EXPECT_FALSE(fs::exists(root.path() / "outside" / "target"));
}

TEST_F(UninstallTest, AcceptedPathIsNormalised) {
  // Dot segments are resolved by name only, so sub/./x/../r.txt becomes sub/r.txt although x does
  // not exist.
  EXPECT_EQ(validate_uninstall_result_path(temp().string() + "/sub/./x/../r.txt", temp()), temp() / "sub" / "r.txt");
}

TEST_F(UninstallTest, WrongArgumentCountWritesNothing) {
  fs::path result = temp() / "r.txt";
  std::vector<std::vector<std::string>> cases = {
      {UNINSTALL_COMMAND},
      {UNINSTALL_COMMAND, result.string(), "extra"},
  };
  // Both one argument and three arguments fail without asking and without writing any file into
  // tmp.
  for (const auto& args : cases) EXPECT_EQ(run_uninstall_command(args, temp(), answer(0)), EXIT_UNINSTALL_FAILED);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(files_in(temp()) == std::vector<std::string>{"sub"});
}

TEST_F(UninstallTest, WritesTheOutcomeDigitInPlaceOfTheOldContent) {
  struct Case {
    std::function<int()> ask;
    int expected;
  };
  std::vector<Case> cases = {
      {answer(EXIT_OK), 0},
      {answer(EXIT_UNINSTALL_TIMEOUT), 3},
      {answer(EXIT_UNINSTALL_FAILED), 4},
      {answer(7), 4},  // an unknown outcome is a failure
      {[]() -> int { throw std::runtime_error("no instance channel"); }, 4},
  };
  fs::path result = temp() / "r.txt";
  for (const auto& c : cases) {
    // The old content is written again before each case, which shows the digit replaces the file
    // instead of being added to it.
    atomic_write_file(result, "previous content");
    EXPECT_EQ(run_uninstall_command({UNINSTALL_COMMAND, result.string()}, temp(), c.ask), c.expected);
    EXPECT_EQ(read_file(result), std::to_string(c.expected));
    // Written through a temporary file and a rename: nothing else is left.
    EXPECT_TRUE(files_in(temp()) == (std::vector<std::string>{"r.txt", "sub"}));
  }
}

TEST_F(UninstallTest, FailureToWriteIsFour) {
  // A name longer than the file system allows cannot be written.
  fs::path result = temp() / std::string(300, 'r');
  EXPECT_EQ(run_uninstall_command({UNINSTALL_COMMAND, result.string()}, temp(), answer(0)), EXIT_UNINSTALL_FAILED);
  EXPECT_TRUE(files_in(temp()) == std::vector<std::string>{"sub"});
}

}  // namespace
}  // namespace app::desktop
