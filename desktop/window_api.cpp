/*
 * Implements the page's window operations over an abstract NativeWindow. dispatch() maps an
 * operation name and a JSON argument array to one member, and every result or error text goes back
 * through the reply callback. Shared state lives in the object: the maximized flag with the frame
 * to restore, the current mode and whether it has been applied, and the exit flag. Saving an
 * export takes two calls in order: choose_download_path records the path picked in the dialog, and
 * save_download writes only to that exact path.
 */
#include "desktop/window_api.h"

#include <algorithm>

#include "app/core/crypto.h"
#include "app/core/paths.h"
#include "app/core/strings.h"
#include "desktop/launcher.h"

namespace app::desktop {

namespace fs = std::filesystem;

namespace {

// The mode's starting size and its minimum size; auth uses the same values for both, so that mode
// keeps a fixed minimum.
struct ModeSize {
  int width;
  int height;
  int min_width;
  int min_height;
};

// Returns nothing for any other mode, and set_window_mode turns that into an exception.
// window_mode_ is only ever set to a supported mode, so the other callers may dereference the
// result.
std::optional<ModeSize> mode_size(const std::string& mode) {
  if (mode == WINDOW_MODE_AUTH) return ModeSize{AUTH_WINDOW_WIDTH, AUTH_WINDOW_HEIGHT, AUTH_WINDOW_WIDTH, AUTH_WINDOW_HEIGHT};
  if (mode == WINDOW_MODE_WORKBENCH)
    return ModeSize{DESKTOP_WINDOW_WIDTH, DESKTOP_WINDOW_HEIGHT, DESKTOP_WINDOW_MIN_WIDTH, DESKTOP_WINDOW_MIN_HEIGHT};
  return std::nullopt;
}

Json maximize_answer(bool success, bool maximized) { return {{"success", success}, {"maximized", maximized}}; }

// When nothing is remembered, the page still gets both fields, as empty strings.
Json credentials_answer(const std::optional<RememberedCredential>& c) {
  return {{"remembered", c.has_value()}, {"phone", c ? c->phone : ""}, {"password", c ? c->password : ""}};
}

Json saved_answer(const fs::path& path) {
  return {{"success", true}, {"cancelled", false}, {"filename", path.filename().string()}, {"path", path.string()}};
}

// A missing or non-string argument becomes an empty string. That makes begin_resize return false
// and set_window_mode throw, rather than failing while reading the JSON.
std::string text_arg(const Json& args, size_t i) {
  return args.is_array() && args.size() > i && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

Json arg(const Json& args, size_t i) { return args.is_array() && args.size() > i ? args[i] : Json(); }

// The screen point of the press that the page sends after the other
// arguments, from index `i`.
std::optional<ScreenPoint> press_arg(const Json& args, size_t i) {
  Json x = arg(args, i), y = arg(args, i + 1);
  // Both coordinates must be integers; otherwise the drag starts from the pointer's current
  // position.
  if (!x.is_number_integer() || !y.is_number_integer()) return std::nullopt;
  return ScreenPoint{x.get<int>(), y.get<int>()};
}

// The byte is unsigned, so UTF-8 bytes (0x80 and above) pass and non-ASCII names survive.
bool forbidden_in_name(unsigned char c) {
  return c < 0x20 || c == 0x7f || std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<ResizeEdge> parse_resize_direction(std::string_view direction) {
  static const std::pair<const char*, ResizeEdge> EDGES[] = {
      {"n", ResizeEdge::North}, {"ne", ResizeEdge::NorthEast}, {"e", ResizeEdge::East}, {"se", ResizeEdge::SouthEast},
      {"s", ResizeEdge::South}, {"sw", ResizeEdge::SouthWest}, {"w", ResizeEdge::West}, {"nw", ResizeEdge::NorthWest}};
  // Case is ignored: "NE" gives NorthEast, while "north" gives nothing.
  std::string lower = to_lower(direction);
  for (const auto& [name, edge] : EDGES)
    if (lower == name) return edge;
  return std::nullopt;
}

std::string clean_download_name(std::string_view proposed) {
  std::string name(proposed);
  if (name.empty()) return DEFAULT_DOWNLOAD_NAME;
  // Both separators are unified so that only the last path component is kept. For example,
  // "..\\dir/报表:1.xlsx. " becomes "报表:1.xlsx. ", then "报表_1.xlsx. ", and the trailing trim leaves
  // "报表_1.xlsx".
  std::replace(name.begin(), name.end(), '\\', '/');
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name)
    if (forbidden_in_name(static_cast<unsigned char>(c))) c = '_';
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  // A name that is empty after trimming, such as "dir/", falls back to the default name.
  return name.empty() ? DEFAULT_DOWNLOAD_NAME : name;
}

DownloadFilter download_filter_for(const std::string& name) {
  // The extension is lowercased, so "Report.XLSX" also gets the Excel filter.
  std::string ext = to_lower(fs::path(name).extension().string());
  if (ext == ".xlsx") return {"Excel 工作簿 (*.xlsx)", "*.xlsx"};
  if (ext == ".csv") return {"CSV 文件 (*.csv)", "*.csv"};
  return {"所有文件 (*.*)", "*"};
}

fs::path with_proposed_extension(const fs::path& chosen, const std::string& proposed) {
  std::string wanted = fs::path(proposed).extension().string();
  // If the chosen path is "/home/u/report" and the proposal is "x.xlsx", the result is
  // "/home/u/report.xlsx". A chosen "a.csv" becomes "a.xlsx", but "a.XLSX" is kept as it is.
  if (wanted.empty() || to_lower(chosen.extension().string()) == to_lower(wanted)) return chosen;
  fs::path result = chosen;
  result.replace_extension(wanted);
  return result;
}

DesktopWindowApi::DesktopWindowApi(CredentialStore credentials) : credentials_(std::move(credentials)) {}

bool DesktopWindowApi::handle_native_closing() {
  // Returning false cancels the system close and hides the window instead. That only happens while
  // a tray icon exists to bring it back.
  if (exit_requested_.load() || !tray_available_) return true;
  if (window_) window_->hide();
  return false;
}

void DesktopWindowApi::minimize() {
  if (window_) window_->iconify();
}

void DesktopWindowApi::close() {
  // Without a tray, a hidden window could not be reached again, so closing means exiting.
  if (!tray_available_) return request_exit();
  if (window_) window_->hide();
}

void DesktopWindowApi::request_exit() {
  // The flag is set even when no window is attached, so exit_requested() reports it later. Any
  // repeated call returns here.
  if (exit_requested_.exchange(true)) return;
  if (window_) window_->destroy();
}

Json DesktopWindowApi::toggle_maximize() {
  // Auth mode never maximizes. Maximizing here means resizing the window to the work area, not a
  // window-manager maximize.
  if (!window_ || window_mode_ == WINDOW_MODE_AUTH) return maximize_answer(false, false);
  // Before the window exists, the call reports the current state with success false.
  if (!window_->realized()) return maximize_answer(false, maximized_);
  if (maximized_) {
    // If the restore fails, the window stays maximized and keeps its saved frame, so a later call
    // can try again.
    if (!restore_rect_ || !window_->move_resize(*restore_rect_)) return maximize_answer(false, true);
    restore_rect_.reset();
    maximized_ = false;
    return maximize_answer(true, false);
  }
  std::optional<Rect> current = window_->frame();
  std::optional<Rect> area = window_->work_area();
  // The frame is saved only after the resize succeeds; otherwise nothing changes.
  if (!current || !area || !window_->move_resize(*area)) return maximize_answer(false, false);
  restore_rect_ = current;
  maximized_ = true;
  return maximize_answer(true, true);
}

bool DesktopWindowApi::begin_resize(std::string_view direction, std::optional<ScreenPoint> press) {
  std::optional<ResizeEdge> edge = parse_resize_direction(direction);
  // Dragging is refused while maximized, since the work-area size would otherwise be lost without
  // updating restore_rect_.
  if (!edge || !window_ || maximized_ || !window_->realized()) return false;
  return window_->begin_resize_drag(*edge, press);
}

bool DesktopWindowApi::begin_move(std::optional<ScreenPoint> press) {
  if (!window_ || maximized_ || !window_->realized()) return false;
  return window_->begin_move_drag(press);
}

void DesktopWindowApi::centre_window() {
  std::optional<Rect> current = window_->frame();
  std::optional<Rect> area = window_->work_area();
  // Centres the window in the work area at its current size, adding the offsets to the area's
  // origin.
  if (current && area && current->width > 0 && current->height > 0 && area->width > 0 && area->height > 0) {
    Position p = centred_position(area->width, area->height, current->width, current->height);
    if (window_->move_resize({area->x + p.x, area->y + p.y, current->width, current->height})) return;
  }
  // The primary screen's centre, for the nominal size.
  ModeSize size = *mode_size(window_mode_);
  std::optional<Rect> screen = window_->primary_screen();
  if (!screen) return;
  Position p = centred_position(screen->width, screen->height, size.width, size.height);
  window_->move_resize({screen->x + p.x, screen->y + p.y, size.width, size.height});
}

Json DesktopWindowApi::mode_answer() const {
  // Reports the mode's nominal size, not the window's actual frame.
  ModeSize size = *mode_size(window_mode_);
  return {{"mode", window_mode_}, {"maximized", maximized_}, {"width", size.width}, {"height", size.height}};
}

Json DesktopWindowApi::set_window_mode(const std::string& mode) {
  std::optional<ModeSize> size = mode_size(mode);
  if (!size) throw std::invalid_argument(UNSUPPORTED_WINDOW_MODE_MESSAGE);
  // Asking again for the mode already applied only recentres the window and keeps any size the
  // user gave it.
  if (mode_applied_ && mode == window_mode_ && window_) {
    centre_window();
    return mode_answer();
  }
  window_mode_ = mode;
  // Without a window, the mode is only recorded. Because mode_applied_ stays false, the next call
  // after attach() applies the sizing.
  if (!window_) return mode_answer();
  if (maximized_) {
    // Leaves the maximized state first, so the new size starts from a normal window. A failed
    // restore is ignored.
    if (restore_rect_) window_->move_resize(*restore_rect_);
    restore_rect_.reset();
    maximized_ = false;
  }
  window_->set_minimum_size(size->min_width, size->min_height);
  std::optional<Rect> current = window_->frame();
  // The window keeps its origin (0,0 if unknown) while it is resized; centre_window then moves it.
  window_->move_resize({current ? current->x : 0, current ? current->y : 0, size->width, size->height});
  centre_window();
  mode_applied_ = true;
  return mode_answer();
}

Json DesktopWindowApi::load_credentials(std::string_view phone) { return credentials_answer(credentials_.load(phone)); }

bool DesktopWindowApi::save_credentials(std::string_view phone, const std::string& password) {
  try {
    credentials_.save(phone, password);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool DesktopWindowApi::clear_credentials(std::string_view phone) {
  try {
    credentials_.clear(phone);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void DesktopWindowApi::choose_download_path(const std::string& proposed, std::function<void(Json)> reply) {
  // Any failure also forgets an earlier chosen path, so a stale choice cannot be saved to.
  auto fail = [this, reply](const std::string& text) {
    pending_download_.reset();
    reply({{"success", false}, {"cancelled", false}, {"message", CHOOSE_FAILED_PREFIX + text}});
  };
  if (!window_) return fail(SAVE_WINDOW_NOT_READY_MESSAGE);
  std::string name = clean_download_name(proposed);
  window_->choose_save_path(name, download_filter_for(name),
                            [this, name, reply, fail](std::optional<fs::path> chosen, std::string error) {
                              // Error text takes precedence over any path that came with it.
                              if (!error.empty()) return fail(error);
                              if (!chosen) {
                                pending_download_.reset();
                                return reply({{"success", true}, {"cancelled", true}});
                              }
                              // The path is normalized in the same way save_download normalizes
                              // its argument, so the two compare equal only for the same file.
                              fs::path path = absolute_normal(with_proposed_extension(*chosen, name));
                              pending_download_ = path;
                              reply(saved_answer(path));
                            });
}

Json DesktopWindowApi::save_download(const Json& path, const Json& content) {
  // The choice is taken and cleared before any check, so each chosen path allows one write
  // attempt, whether it succeeds or fails. The reset is needed because moving from an optional
  // leaves it engaged.
  std::optional<fs::path> pending = std::move(pending_download_);
  pending_download_.reset();
  try {
    if (!content.is_string() || content.get<std::string>().empty()) throw std::runtime_error(EXPORT_EMPTY_MESSAGE);
    if (!path.is_string() || path.get<std::string>().empty()) throw std::runtime_error(SAVE_PATH_MISSING_MESSAGE);
    fs::path target = absolute_normal(fs::path(path.get<std::string>()));
    // Only a path the user picked in the save dialog is written.
    if (!pending || target != *pending) throw std::runtime_error(SAVE_PATH_NOT_CHOSEN_MESSAGE);
    std::optional<std::string> bytes = base64_decode(content.get<std::string>());
    if (!bytes) throw std::runtime_error("导出内容不是有效的 Base64 文本");
    atomic_write_file(target, *bytes);
    return saved_answer(target);
  } catch (const std::exception& e) {
    return {{"success", false}, {"message", std::string(SAVE_FAILED_PREFIX) + e.what()}};
  }
}

// Exceptions from any operation, such as an unsupported mode, are caught below and sent as the
// error text with a null value.
void DesktopWindowApi::dispatch(const std::string& op, const Json& args, Reply reply) {
  try {
    // The comma operator runs the action and then replies with null.
    if (op == "minimize") minimize(), reply(nullptr, "");
    else if (op == "close") close(), reply(nullptr, "");
    else if (op == "request_exit") request_exit(), reply(nullptr, "");
    else if (op == "toggle_maximize") reply(toggle_maximize(), "");
    else if (op == "begin_resize") reply(begin_resize(text_arg(args, 0), press_arg(args, 1)), "");
    else if (op == "begin_move") reply(begin_move(press_arg(args, 0)), "");
    else if (op == "set_window_mode") reply(set_window_mode(text_arg(args, 0)), "");
    else if (op == "load_credentials") reply(load_credentials(text_arg(args, 0)), "");
    else if (op == "save_credentials") reply(save_credentials(text_arg(args, 0), text_arg(args, 1)), "");
    else if (op == "clear_credentials") reply(clear_credentials(text_arg(args, 0)), "");
    else if (op == "choose_download_path") choose_download_path(text_arg(args, 0), [reply](Json v) { reply(v, ""); });
    else if (op == "save_download") reply(save_download(arg(args, 0), arg(args, 1)), "");
    else reply(nullptr, "unknown desktop operation");
  } catch (const std::exception& e) {
    reply(nullptr, e.what());
  }
}

}  // namespace app::desktop
