/*
 * Stores one avatar per local account. An upload is checked against its MIME type and leading
 * magic bytes, base64-decoded, and decoded into premultiplied float RGBA, with WebP going through
 * libwebp and PNG or JPEG through stb_image. The image is then resampled with a separable
 * Lanczos-3 filter so it covers a USER_AVATAR_OUTPUT_SIZE square, centre-cropped and encoded as
 * PNG. The PNG is written to the auth_users row of the person's local account inside a unit of
 * work that also reads the status before and after the change. Each real change is audited with
 * those two summaries, and a person without a local account gets 404 from every operation.
 */
#include "app/services/identity/avatar.h"

#include <algorithm>
#include <cmath>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/services/audit/audit.h"

namespace app::services::identity {

namespace {

// Refuse absurd dimensions before decoding (a small file can claim a huge image).
constexpr int64_t MAX_PIXELS = 40'000'000;

// Alpha is premultiplied before filtering so the colour of transparent pixels cannot bleed into
// visible edges; cover_crop_png divides it back out.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<float> px;  // premultiplied RGBA, 0..1
};

// The dimensions are read from the header first, and images over MAX_PIXELS are refused before the
// full decode allocates memory. Both decoders are asked for four channels, so `raw` always holds
// w*h RGBA bytes.
std::optional<Rgba> decode(const std::string& bytes, const std::string& mime_type) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int w = 0, h = 0;
  unsigned char* raw = nullptr;
  bool webp = mime_type == "image/webp";
  if (webp) {
    if (!WebPGetInfo(data, bytes.size(), &w, &h)) return std::nullopt;
    // The product is taken in int64 because, for example, 50000 x 50000 overflows int.
    if (int64_t(w) * h > MAX_PIXELS) return std::nullopt;
    raw = WebPDecodeRGBA(data, bytes.size(), &w, &h);
  } else {
    int comp = 0;
    // stb_image takes an int length, so inputs longer than INT32_MAX are refused instead of being
    // truncated.
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
    if (!stbi_info_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &comp)) return std::nullopt;
    if (int64_t(w) * h > MAX_PIXELS) return std::nullopt;
    raw = stbi_load_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &comp, 4);
  }
  if (!raw || w <= 0 || h <= 0) {
    // Each pixel buffer is freed by the library that allocated it.
    if (raw) webp ? WebPFree(raw) : stbi_image_free(raw);
    return std::nullopt;
  }
  Rgba img;
  img.width = w;
  img.height = h;
  img.px.resize(size_t(w) * h * 4);
  // For example, the byte pixel (255, 0, 0, 128) becomes (0.502, 0, 0, 0.502).
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    float a = raw[i * 4 + 3] / 255.0f;
    for (int c = 0; c < 3; ++c) img.px[i * 4 + c] = raw[i * 4 + c] / 255.0f * a;
    img.px[i * 4 + 3] = a;
  }
  webp ? WebPFree(raw) : stbi_image_free(raw);
  return img;
}

// Computes sinc(x)·sinc(x/3) for |x| < 3, written as 3·sin(πx)·sin(πx/3)/(πx)². Near zero it
// returns the limit 1 so there is no division by zero.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weights of one output coordinate: source index and weight pairs.
struct Tap {
  int index;
  float weight;
};

// Maps `out_size` output samples starting at `offset` in the scaled image
// (scale `s`) onto a source axis of `in_size` samples.
std::vector<std::vector<Tap>> axis_weights(int in_size, int out_size, double s, double offset) {
  // When downscaling (s < 1), the kernel is widened by 1/s so every source sample under an output
  // sample contributes; s = 0.25 gives a support of 12 source samples on each side. At s ≥ 1 the
  // kernel keeps its own width of 3.
  double support = 3.0 * std::max(1.0, 1.0 / s);
  double filter_scale = std::max(1.0, 1.0 / s);
  std::vector<std::vector<Tap>> out(out_size);
  for (int o = 0; o < out_size; ++o) {
    // The centre of output sample o, mapped back into source coordinates after skipping the crop
    // offset.
    double center = (o + offset + 0.5) / s;
    int lo = static_cast<int>(std::floor(center - support));
    int hi = static_cast<int>(std::ceil(center + support));
    double total = 0;
    std::vector<Tap> taps;
    for (int i = lo; i <= hi; ++i) {
      // (i + 0.5) is the centre of source sample i. Its distance from the output centre is
      // measured in kernel units.
      double w = lanczos3((i + 0.5 - center) / filter_scale);
      if (w == 0.0) continue;
      // Taps that fall outside the image repeat the edge pixel.
      taps.push_back({std::clamp(i, 0, in_size - 1), static_cast<float>(w)});
      total += w;
    }
    // The weights are normalised to sum to 1, so a flat colour stays flat even where the taps are
    // clamped at the edges.
    if (total != 0)
      for (auto& t : taps) t.weight = static_cast<float>(t.weight / total);
    out[o] = std::move(taps);
  }
  return out;
}

std::string cover_crop_png(const Rgba& img, int size) {
  // The larger of the two ratios makes the shorter side exactly fill `size` while the longer side
  // overflows, and the offsets centre the crop. For a 200 x 100 image at size 96: s = 0.96, the
  // scaled image is 192 x 96, off_x = 48 and off_y = 0, so scaled columns 48 to 143 are kept.
  double s = std::max(double(size) / img.width, double(size) / img.height);
  double scaled_w = img.width * s, scaled_h = img.height * s;
  double off_x = (scaled_w - size) / 2.0, off_y = (scaled_h - size) / 2.0;
  auto wx = axis_weights(img.width, size, s, off_x);
  auto wy = axis_weights(img.height, size, s, off_y);
  // Horizontal pass over every source row, then vertical.
  std::vector<float> mid(size_t(img.height) * size * 4, 0.0f);
  // The horizontal pass runs over every source row and produces a height x size intermediate. The
  // vertical pass then combines the rows named by each output row's taps.
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < size; ++x)
      for (const auto& t : wx[x])
        for (int c = 0; c < 4; ++c)
          mid[(size_t(y) * size + x) * 4 + c] += t.weight * img.px[(size_t(y) * img.width + t.index) * 4 + c];
  std::vector<unsigned char> out(size_t(size) * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (const auto& t : wy[y])
        for (int c = 0; c < 4; ++c) acc[c] += t.weight * mid[(size_t(t.index) * size + x) * 4 + c];
      // Lanczos lobes go negative, so the sums can overshoot. Alpha is clamped to 0..1, colour is
      // un-premultiplied by it and clamped, and fully transparent pixels come out black.
      float a = std::clamp(acc[3], 0.0f, 1.0f);
      for (int c = 0; c < 3; ++c) {
        float v = a > 0 ? acc[c] / a : 0.0f;
        out[(size_t(y) * size + x) * 4 + c] = static_cast<unsigned char>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
      }
      out[(size_t(y) * size + x) * 4 + 3] = static_cast<unsigned char>(std::lround(a * 255));
    }
  std::string png;
  // The encoder hands the PNG over in chunks, which the callback appends to the string. The row
  // stride is size*4 bytes.
  stbi_write_png_to_func(
      [](void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); }, &png,
      size, size, 4, out.data(), size * 4);
  return png;
}

bool signature_fits(const std::string& b, const std::string& type) {
  // Each type is checked by its leading magic bytes, and WebP also needs "WEBP" at offset 8.
  // update_avatar only calls this on at least 16 bytes, so that offset is always within the data.
  if (type == "image/png") return b.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0;
  if (type == "image/jpeg") return b.compare(0, 3, "\xff\xd8\xff", 3) == 0;
  if (type == "image/webp") return b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0;
  return false;
}

// The local account of the person: its own id for local accounts, the
// replaced account for members (never the member id read as an account id).
int64_t local_account_id(const CurrentUser& user) {
  if (!user.legacy_user_id) throw ApiError(404, "用户不存在");
  return *user.legacy_user_id;
}

Json status_of(const db::Row& row) {
  Json out = Json::object();
  out["success"] = true;
  // An empty or NULL avatar_data counts as no avatar. The mime type and time are then reported as
  // null even if they are stored.
  bool has = !row.is_null("avatar_data") && !row.get_text("avatar_data").empty();
  out["has_avatar"] = has;
  out["avatar_mime_type"] = has ? Json(row.get_text("avatar_mime_type", "image/png")) : Json(nullptr);
  out["avatar_updated_at"] = has && !row.is_null("avatar_updated_at") ? Json(row.get_text("avatar_updated_at"))
                                                                      : Json(nullptr);
  return out;
}

std::optional<db::Row> load_row(db::Connection& conn, int64_t id) {
  return conn.fetch_one("SELECT id, avatar_data, avatar_mime_type, avatar_updated_at FROM auth_users WHERE id = ?",
                        {id});
}

// Leaves out `success`, so audit rows record only the avatar state.
Json status_summary(const Json& s) {
  Json out = Json::object();
  out["has_avatar"] = s["has_avatar"];
  out["avatar_mime_type"] = s["avatar_mime_type"];
  out["avatar_updated_at"] = s["avatar_updated_at"];
  return out;
}

void audit_avatar_change(const CurrentUser& user, const char* action, const char* description, const Json& before,
                         const Json& after) {
  auto entry = audit::audit_entry_for(user, "AUTH", action, description);
  entry.object_type = "auth_user";
  entry.object_id = std::to_string(user.user_id);
  entry.before_data = status_summary(before);
  entry.after_data = status_summary(after);
  audit::write_audit_log(entry);
}

}  // namespace

std::optional<std::string> render_avatar_png(const std::string& bytes, const std::string& mime_type) {
  auto img = decode(bytes, mime_type);
  if (!img) return std::nullopt;
  return cover_crop_png(*img, USER_AVATAR_OUTPUT_SIZE);
}

Json avatar_status(const CurrentUser& user) {
  auto conn = db::get_connection();
  auto row = load_row(conn, local_account_id(user));
  if (!row) throw ApiError(404, "用户不存在");
  return status_of(*row);
}

Json update_avatar(const CurrentUser& user, const std::string& data_base64, const std::string& mime_type) {
  // Parameters after ';' are dropped and case is ignored, so "Image/PNG; charset=x" is treated as
  // image/png.
  std::string type = to_lower(trim(mime_type.substr(0, mime_type.find(';'))));
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp")
    throw ApiError(400, "头像仅支持PNG、JPG/JPEG或WebP格式");
  std::string data = trim(data_base64);
  // A data-URL prefix is accepted. Its declared type must match the given type unless it is empty,
  // and only the text after the first comma is decoded. For "data:image/png;base64,AAA", the head
  // is "image/png;base64".
  if (starts_with(data, "data:")) {
    auto comma = data.find(',');
    if (comma == std::string::npos) throw ApiError(400, "头像数据格式无效");
    std::string head = data.substr(5, comma - 5);
    std::string declared = to_lower(trim(head.substr(0, head.find(';'))));
    if (!declared.empty() && declared != type) throw ApiError(400, "头像类型与数据不一致");
    data = data.substr(comma + 1);
  }
  // This is the longest base64 text for USER_AVATAR_MAX_BYTES (4 characters per 3 bytes, rounded
  // up) plus 16 characters of slack: 1398104 + 16 = 1398120. Oversized text is refused before it
  // is decoded.
  const size_t max_chars = 4 * ((USER_AVATAR_MAX_BYTES + 2) / 3) + 16;
  if (data.empty() || data.size() > max_chars) throw ApiError(413, "头像不能超过1MB");
  auto bytes = base64_decode(data);
  if (!bytes) throw ApiError(400, "头像数据格式无效");
  // The decoded size is checked again because the text bound lets a few extra bytes through.
  if (bytes->size() < 16 || bytes->size() > USER_AVATAR_MAX_BYTES || !signature_fits(*bytes, type))
    throw ApiError(400, "头像图片内容与文件格式不一致");
  // Decoding and resampling happen before the transaction, so an unreadable image never touches
  // the database.
  auto png = render_avatar_png(*bytes, type);
  if (!png) throw ApiError(400, "头像图片无法读取，请重新选择");

  int64_t id = local_account_id(user);
  // The before status, the update and the after status share one unit of work, so the audit pair
  // describes exactly this write. Whatever type was uploaded, the stored type is always image/png.
  auto [before, after] = db::unit_of_work([&](db::Connection& conn) {
    auto row = load_row(conn, id);
    if (!row) throw ApiError(404, "用户不存在");
    Json b = status_of(*row);
    conn.execute(
        "UPDATE auth_users SET avatar_data = ?, avatar_mime_type = 'image/png', avatar_updated_at = CURRENT_TIMESTAMP, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {db::Blob{*png}, id});
    return std::pair<Json, Json>(b, status_of(*load_row(conn, id)));
  });
  audit_avatar_change(user, "UPDATE_AVATAR", "更新用户头像", before, after);
  return after;
}

Json reset_avatar(const CurrentUser& user) {
  int64_t id = local_account_id(user);
  auto [before, after] = db::unit_of_work([&](db::Connection& conn) {
    auto row = load_row(conn, id);
    if (!row) throw ApiError(404, "用户不存在");
    Json b = status_of(*row);
    // A reset with no stored avatar writes nothing. It returns the same status as both before and
    // after, and no audit entry is written below.
    if (!b["has_avatar"].get<bool>()) return std::pair<Json, Json>(b, b);
    conn.execute(
        "UPDATE auth_users SET avatar_data = NULL, avatar_mime_type = NULL, avatar_updated_at = NULL, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {id});
    return std::pair<Json, Json>(b, status_of(*load_row(conn, id)));
  });
  if (!before["has_avatar"].get<bool>()) return after;
  audit_avatar_change(user, "RESET_AVATAR", "恢复默认用户头像", before, after);
  return after;
}

// Returns the stored bytes and type, with a missing type read as image/png, which is what
// update_avatar stores.
AvatarImage load_avatar(const CurrentUser& user) {
  auto conn = db::get_connection();
  auto row = load_row(conn, local_account_id(user));
  if (!row) throw ApiError(404, "用户不存在");
  if (row->is_null("avatar_data") || row->get_text("avatar_data").empty())
    throw ApiError(404, "当前账号尚未设置头像");
  return {row->get_text("avatar_data"), row->get_text("avatar_mime_type", "image/png")};
}

}  // namespace app::services::identity
