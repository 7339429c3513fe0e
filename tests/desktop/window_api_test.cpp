// The window bridge's rules against a recorded window: maximising, window
// modes, closing with and without the tray, resize directions and the
// two-step saving of exports.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/crypto.h"
#include "app/core/paths.h"
#include "desktop/window_api.h"
#include "tests/support/test_server.h"

namespace app::desktop {
namespace {

namespace fs = std::filesystem;
using app::testing::TempDir;

// Records every call the bridge makes instead of driving a window; choose_save_path answers
// synchronously through done, so one call() covers the whole dialog round trip.
struct FakeWindow : NativeWindow {
  bool is_realized = true;
  bool hidden = false;
  bool iconified = false;
  // A count rather than a flag, so the tests can show that repeated exit requests destroy the
  // window only once.
  int destroyed = 0;
  // When set, move_resize answers false and leaves rect as it was; this is how the tests make
  // maximising and restoring fail.
  bool moves_fail = false;
  // Read as x, y, width, height: the centring checks below subtract width and height from the work
  // area and halve the rest.
  Rect rect{100, 50, 430, 430};
  Rect area{0, 0, 1920, 1040};  // a 1920 × 1080 screen with a 40-px panel
  std::pair<int, int> minimum{0, 0};
  // Cleared by the tests before a drag, so a nullopt afterwards shows the bridge never started
  // one.
  std::optional<ResizeEdge> resized;
  // Overwritten by both drag methods, so after a drag whose press point was refused it reads
  // nullopt again.
  std::optional<ScreenPoint> pressed;
  // What the save dialog answers.
  std::optional<fs::path> choice;
  // Handed to done together with choice; a non-empty text makes the dialog report a failure
  // instead of a path or a cancel.
  std::string choice_error;
  std::string offered_name;
  DownloadFilter offered_filter;

  bool realized() const override { return is_realized; }
  void hide() override { hidden = true; }
  void iconify() override { iconified = true; }
  void destroy() override { ++destroyed; }
  std::optional<Rect> frame() const override { return rect; }
  std::optional<Rect> work_area() const override { return area; }
  std::optional<Rect> primary_screen() const override { return Rect{0, 0, 1920, 1080}; }
  bool move_resize(const Rect& r) override {
    if (moves_fail) return false;
    rect = r;
    return true;
  }
  void set_minimum_size(int w, int h) override { minimum = {w, h}; }
  bool begin_resize_drag(ResizeEdge edge, std::optional<ScreenPoint> press) override {
    resized = edge;
    pressed = press;
    return true;
  }
  bool begin_move_drag(std::optional<ScreenPoint> press) override {
    pressed = press;
    return true;
  }
  void choose_save_path(const std::string& name, const DownloadFilter& filter, SaveChoice done) override {
    offered_name = name;
    offered_filter = filter;
    // With choice empty and the error text empty, this reports a cancelled dialog.
    done(choice, choice_error);
  }
};

// Each test gets a fresh temporary folder for the credential file and has the fake window attached
// before it runs, so no state carries over between tests.
class WindowApiTest : public ::testing::Test {
 protected:
  TempDir dir;
  DesktopWindowApi api{CredentialStore(dir.path() / "desktop_credentials.dat")};
  FakeWindow window;
  void SetUp() override { api.attach(&window); }

  // Goes through dispatch, the entry the page uses, and folds a failure into {"rejected": error},
  // so refusals compare with EXPECT_EQ like any answer.
  Json call(const std::string& op, const Json& args = Json::array()) {
    Json answer;
    // Starts non-empty, so an operation that never calls back shows up as rejected with "no
    // answer" rather than as a null answer.
    std::string error = "no answer";
    api.dispatch(op, args, [&](const Json& v, const std::string& e) {
      answer = v;
      error = e;
    });
    if (!error.empty()) return Json{{"rejected", error}};
    return answer;
  }
};

TEST_F(WindowApiTest, ToggleMaximizeCoversTheWorkAreaAndRestores) {
  // In sign-in mode nothing changes.
  EXPECT_EQ(call("toggle_maximize"), (Json{{"success", false}, {"maximized", false}}));
  // The window starts in sign-in mode, so the rect is still the one the fake was built with.
  EXPECT_EQ(window.rect, (Rect{100, 50, 430, 430}));

  EXPECT_EQ(call("set_window_mode", {"workbench"}),
            (Json{{"mode", "workbench"}, {"maximized", false}, {"width", 1280}, {"height", 720}}));
  // 320 = (1920 − 1280) / 2 and 160 = (1040 − 720) / 2: the 1040-px work area, not the 1080-px
  // screen, is used.
  EXPECT_EQ(window.rect, (Rect{320, 160, 1280, 720}));  // centred in the work area
  EXPECT_EQ(window.minimum, (std::pair{1180, 720}));

  EXPECT_EQ(call("toggle_maximize"), (Json{{"success", true}, {"maximized", true}}));
  // Maximising fills the work area, which leaves the 40-px panel uncovered.
  EXPECT_EQ(window.rect, window.area);
  // A maximised window is not resized from its edges.
  EXPECT_EQ(call("begin_resize", {"se"}), false);
  // Restoring puts back the rect saved before maximising.
  EXPECT_EQ(call("toggle_maximize"), (Json{{"success", true}, {"maximized", false}}));
  EXPECT_EQ(window.rect, (Rect{320, 160, 1280, 720}));

  // Failing moves: maximising answers false/false, restoring false/true.
  window.moves_fail = true;
  EXPECT_EQ(call("toggle_maximize"), (Json{{"success", false}, {"maximized", false}}));
  window.moves_fail = false;
  // A successful maximise, so that the next failing move is a restore attempt.
  call("toggle_maximize");
  window.moves_fail = true;
  // The failed restore leaves the window maximised, and the answer says so.
  EXPECT_EQ(call("toggle_maximize"), (Json{{"success", false}, {"maximized", true}}));
  window.moves_fail = false;
  // Without a native window the flag is reported unchanged.
  window.is_realized = false;
  EXPECT_EQ(call("toggle_maximize"), (Json{{"success", false}, {"maximized", true}}));
}

TEST_F(WindowApiTest, WindowModes) {
  // An unknown mode comes back through the error text of the callback, which call() turns into the
  // rejected object.
  EXPECT_EQ(call("set_window_mode", {"full"}), (Json{{"rejected", "不支持的窗口模式"}}));
  call("set_window_mode", {"workbench"});
  call("toggle_maximize");
  // Switching while maximised restores first and answers not maximised.
  EXPECT_EQ(call("set_window_mode", {"auth"}),
            (Json{{"mode", "auth"}, {"maximized", false}, {"width", 430}, {"height", 430}}));
  // 745 = (1920 − 430) / 2 and 305 = (1040 − 430) / 2.
  EXPECT_EQ(window.rect, (Rect{745, 305, 430, 430}));
  EXPECT_EQ(window.minimum, (std::pair{430, 430}));
  // The same mode again only re-centres: a size the user dragged is kept.
  call("set_window_mode", {"workbench"});
  // Sets the size by hand, the way a drag would leave it.
  window.rect = {0, 0, 1500, 800};
  EXPECT_EQ(call("set_window_mode", {"workbench"})["width"], 1280);
  // The answer still reports the nominal 1280 while the window keeps 1500 × 800, only re-centred:
  // 210 = (1920 − 1500) / 2, 120 = (1040 − 800) / 2.
  EXPECT_EQ(window.rect, (Rect{210, 120, 1500, 800}));
  // When the work area cannot be used, the nominal size goes to the centre
  // of the primary screen.
  window.area = {0, 0, 0, 0};
  call("set_window_mode", {"auth"});
  // An empty work area falls back to the 1920 × 1080 primary screen: x stays 745, y = (1080 − 430)
  // / 2 = 325.
  EXPECT_EQ(window.rect, (Rect{745, 325, 430, 430}));
}

// No attach call, so the bridge has no window to move.
TEST(WindowApiDetached, WithoutAWindowModesAreStoredAndNothingMoves) {
  TempDir dir;
  DesktopWindowApi api{CredentialStore(dir.path() / "c.dat")};
  // The mode and nominal size are answered even though nothing is moved.
  EXPECT_EQ(api.set_window_mode("workbench"),
            (Json{{"mode", "workbench"}, {"maximized", false}, {"width", 1280}, {"height", 720}}));
  EXPECT_EQ(api.toggle_maximize(), (Json{{"success", false}, {"maximized", false}}));
  EXPECT_FALSE(api.begin_resize("n"));
  // Attached later, the same mode is applied in full (not yet applied).
  FakeWindow window;
  api.attach(&window);
  api.set_window_mode("workbench");
  // The mode recorded while detached counts as not yet applied, so the same mode now moves and
  // resizes in full instead of only re-centring.
  EXPECT_EQ(window.rect, (Rect{320, 160, 1280, 720}));
}

TEST_F(WindowApiTest, ClosingHidesToTheTrayOrExits) {
  // With a tray, close and native closing hide the window instead of destroying it.
  api.set_tray_available(true);
  call("close");
  EXPECT_TRUE(window.hidden);
  EXPECT_EQ(window.destroyed, 0);
  window.hidden = false;
  // false refuses the native close, and the window is hidden instead.
  EXPECT_FALSE(api.handle_native_closing());
  EXPECT_TRUE(window.hidden);
  call("minimize");
  EXPECT_TRUE(window.iconified);
  // Exit destroys once, however often it is asked for; closing is then allowed.
  call("request_exit");
  call("request_exit");
  api.request_exit();
  // Two dispatched requests and one direct call still give a single destroy.
  EXPECT_EQ(window.destroyed, 1);
  // Once exit has been requested, the native close is allowed.
  EXPECT_TRUE(api.handle_native_closing());

  // Without a tray, closing the window ends the program.
  FakeWindow other;
  // A second bridge that is never told a tray exists.
  DesktopWindowApi no_tray{CredentialStore(dir.path() / "c.dat")};
  no_tray.attach(&other);
  EXPECT_TRUE(no_tray.handle_native_closing());
  // Without a tray, close destroys the window instead of hiding it.
  no_tray.close();
  EXPECT_EQ(other.destroyed, 1);
  EXPECT_FALSE(other.hidden);
}

TEST_F(WindowApiTest, ResizeDirections) {
  call("set_window_mode", {"workbench"});
  // Edge letters are read without regard to case, as "NE" and "Se" show.
  for (auto [text, edge] : {std::pair{"n", ResizeEdge::North}, {"NE", ResizeEdge::NorthEast}, {"e", ResizeEdge::East},
                            {"Se", ResizeEdge::SouthEast}, {"s", ResizeEdge::South}, {"sw", ResizeEdge::SouthWest},
                            {"w", ResizeEdge::West}, {"nw", ResizeEdge::NorthWest}}) {
    window.resized.reset();
    EXPECT_EQ(call("begin_resize", {text}), true) << text;
    EXPECT_EQ(window.resized, edge) << text;
  }
  window.resized.reset();
  // The text is matched whole: no trimming ("n "), no full words ("north") and no empty value.
  for (const char* bad : {"", "north", "x", "n "}) EXPECT_EQ(call("begin_resize", {bad}), false) << bad;
  // None of the refused texts reached begin_resize_drag.
  EXPECT_EQ(window.resized, std::nullopt);
  // The press point from the page, when it sends one as whole numbers.
  call("begin_resize", {"se", 1270, 700});
  // Two whole numbers after the edge become the press point.
  EXPECT_EQ(window.pressed, (ScreenPoint{1270, 700}));
  call("begin_resize", {"se", 1270.5, 700});
  // A fractional coordinate drops the press point; the drag is still started, with none.
  EXPECT_EQ(window.pressed, std::nullopt);
  // begin_move takes the press point as its first two arguments, with no edge before them.
  EXPECT_EQ(call("begin_move", {300, 16}), true);
  EXPECT_EQ(window.pressed, (ScreenPoint{300, 16}));
  // Not while maximised.
  call("toggle_maximize");
  // Moving is refused while maximised, as resizing was above.
  EXPECT_EQ(call("begin_move", {300, 16}), false);
}

TEST(DownloadNames, CleaningFiltersAndExtensions) {
  struct Case {
    // Each case holds the name the page proposes, the name after cleaning, and the filter label
    // chosen for the cleaned name.
    std::string proposed, cleaned, filter;
  };
  std::vector<Case> cases = {
      {"", "导出文件", "所有文件 (*.*)"},
      {"..\\报表:2024?.csv", "报表_2024_.csv", "CSV 文件 (*.csv)"},
      {"..", "导出文件", "所有文件 (*.*)"},
      {"a/b\\项目<1>|\"x\"*.XLSX", "项目_1___x__.XLSX", "Excel 工作簿 (*.xlsx)"},
      {"tab\there. . ", "tab_here", "所有文件 (*.*)"},
      {"dir/", "导出文件", "所有文件 (*.*)"},
      {"report.xlsx.txt", "report.xlsx.txt", "所有文件 (*.*)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_download_name(c.proposed), c.cleaned) << c.proposed;
    EXPECT_EQ(download_filter_for(c.cleaned).label, c.filter) << c.proposed;
  }
  // The extension of the chosen path is replaced with the proposed one, or added when there is
  // none.
  EXPECT_EQ(with_proposed_extension("/d/out.txt", "a.csv"), fs::path("/d/out.csv"));
  EXPECT_EQ(with_proposed_extension("/d/out", "a.csv"), fs::path("/d/out.csv"));
  // An extension equal but for case is kept as the user typed it.
  EXPECT_EQ(with_proposed_extension("/d/out.CSV", "a.csv"), fs::path("/d/out.CSV"));
  // A proposed name without an extension leaves the chosen path alone.
  EXPECT_EQ(with_proposed_extension("/d/out.txt", "导出文件"), fs::path("/d/out.txt"));
}

TEST_F(WindowApiTest, ExportsAreSavedOnlyWhereTheUserJustChose) {
  fs::path folder = dir.path() / "exports";
  // The dialog answers with a .txt name although a .csv is proposed.
  window.choice = folder / "out.txt";
  Json chosen = call("choose_download_path", {"..\\报表.csv"});
  // The answered path takes the proposed extension, so out.txt becomes out.csv.
  fs::path target = folder / "out.csv";
  EXPECT_EQ(chosen, (Json{{"success", true}, {"cancelled", false}, {"filename", "out.csv"}, {"path", target.string()}}));
  // The dialog is offered the cleaned name, without the leading "..\".
  EXPECT_EQ(window.offered_name, "报表.csv");
  EXPECT_EQ(window.offered_filter, (DownloadFilter{"CSV 文件 (*.csv)", "*.csv"}));

  // Another path is refused and the choice is forgotten.
  EXPECT_EQ(call("save_download", {(folder / "other.csv").string(), base64_encode("a,b\r\n")}),
            (Json{{"success", false}, {"message", "文件保存失败：尚未通过另存为窗口选择文件保存位置"}}));
  // Even the chosen path fails now: the refused save above has used up the choice.
  EXPECT_EQ(call("save_download", {target.string(), base64_encode("a,b\r\n")})["message"],
            "文件保存失败：尚未通过另存为窗口选择文件保存位置");

  // The chosen path, also written with dot segments, is written once
  // (the folder is created) and replaces an existing file.
  call("choose_download_path", {"报表.csv"});
  // Resolves to target once the dot segments are normalised; the exports folder does not exist
  // yet.
  fs::path spelled = folder / "sub" / ".." / "out.csv";
  EXPECT_EQ(call("save_download", {spelled.string(), base64_encode("a,b\r\n")}),
            (Json{{"success", true}, {"cancelled", false}, {"filename", "out.csv"}, {"path", target.string()}}));
  EXPECT_EQ(read_file(target), "a,b\r\n");
  call("choose_download_path", {"报表.csv"});
  // A fresh choice lets the same file be overwritten.
  EXPECT_TRUE(call("save_download", {target.string(), base64_encode("new")})["success"]);
  EXPECT_EQ(read_file(target), "new");
  // One choice, one save.
  EXPECT_FALSE(call("save_download", {target.string(), base64_encode("again")})["success"]);
  // The third save was refused, so the contents are unchanged.
  EXPECT_EQ(read_file(target), "new");

  // Bad content fails, consumes the choice, and leaves the file alone.
  struct Bad {
    Json path, content;
    std::string message;
  };
  // Content that is an empty string or not a string at all counts as empty; an empty or null path
  // counts as no choice; Base64 with a line break or a length that is not a multiple of four is
  // refused.
  std::vector<Bad> bad = {
      {target.string(), "", "文件保存失败：导出内容为空"},
      {target.string(), 5, "文件保存失败：导出内容为空"},
      {"", base64_encode("x"), "文件保存失败：尚未选择文件保存位置"},
      {nullptr, base64_encode("x"), "文件保存失败：尚未选择文件保存位置"},
      {target.string(), "bmV3\n", "文件保存失败：导出内容不是有效的 Base64 文本"},
      {target.string(), "bmV", "文件保存失败：导出内容不是有效的 Base64 文本"},
  };
  for (const auto& b : bad) {
    call("choose_download_path", {"报表.csv"});
    EXPECT_EQ(call("save_download", {b.path, b.content}), (Json{{"success", false}, {"message", b.message}}));
    // Each bad save has used up its choice, so a correct save straight after is refused too.
    EXPECT_FALSE(call("save_download", {target.string(), base64_encode("x")})["success"]);
  }
  EXPECT_EQ(read_file(target), "new");

  // Cancelling and failing dialogs forget the choice.
  call("choose_download_path", {"报表.csv"});
  // With no path and no error, done reports a cancel.
  window.choice.reset();
  EXPECT_EQ(call("choose_download_path", {"报表.csv"}), (Json{{"success", true}, {"cancelled", true}}));
  // The cancel forgot the choice made just before it.
  EXPECT_FALSE(call("save_download", {target.string(), base64_encode("x")})["success"]);
  window.choice_error = "no portal";
  // The dialog's error text is appended after the fixed prefix.
  EXPECT_EQ(call("choose_download_path", {"报表.csv"}),
            (Json{{"success", false}, {"cancelled", false}, {"message", "无法打开另存为窗口：no portal"}}));
}

// The local key file is placed in the temporary folder; the final 0 to setenv keeps any value
// already set in the process environment.
TEST_F(WindowApiTest, CredentialsThroughTheBridge) {
  ::setenv("PROJECT_SETTLEMENT_LOCAL_KEY_PATH", (dir.path() / "key").c_str(), 0);
  Json none = {{"remembered", false}, {"phone", ""}, {"password", ""}};
  EXPECT_EQ(call("load_credentials", {""}), none);
  // The phone number is trimmed before it is stored.
  EXPECT_EQ(call("save_credentials", {" 13800000001 ", "pw1"}), true);
  // An empty password is refused, and so is a call without arguments.
  EXPECT_EQ(call("save_credentials", {"13800000001", ""}), false);
  EXPECT_EQ(call("save_credentials", Json::array()), false);
  // Without a phone number, loading returns the remembered pair.
  EXPECT_EQ(call("load_credentials"), (Json{{"remembered", true}, {"phone", "13800000001"}, {"password", "pw1"}}));
  // A different phone number finds nothing.
  EXPECT_EQ(call("load_credentials", {"13900000000"}), none);
  EXPECT_EQ(call("clear_credentials", {"13800000001"}), true);
  EXPECT_EQ(call("load_credentials", {""}), none);
  EXPECT_EQ(call("clear_credentials"), true);  // no file: no error
  EXPECT_EQ(call("no_such_operation"), (Json{{"rejected", "unknown desktop operation"}}));
}

// The callback is called at once, with the not-ready message after the usual prefix, when no
// window is attached.
TEST(WindowApiDetached, ChoosingWithoutAWindowFails) {
  TempDir dir;
  DesktopWindowApi api{CredentialStore(dir.path() / "c.dat")};
  Json answer;
  api.choose_download_path("a.csv", [&](Json v) { answer = v; });
  EXPECT_EQ(answer, (Json{{"success", false}, {"cancelled", false}, {"message", "无法打开另存为窗口：桌面保存窗口尚未就绪"}}));
}

}  // namespace
}  // namespace app::desktop
