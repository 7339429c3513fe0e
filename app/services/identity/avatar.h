#pragma once
// Avatar pictures of local accounts: checked, decoded, scaled to cover
// 96 x 96, centre-cropped and stored as PNG.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::identity {

inline constexpr size_t USER_AVATAR_MAX_BYTES = 1048576;
inline constexpr int USER_AVATAR_OUTPUT_SIZE = 96;

// The stored PNG of an image in one of the accepted types, or nullopt when
// it cannot be decoded. Pure: no database.
std::optional<std::string> render_avatar_png(const std::string& bytes, const std::string& mime_type);

// {success, has_avatar, avatar_mime_type, avatar_updated_at}
Json avatar_status(const CurrentUser& user);
Json update_avatar(const CurrentUser& user, const std::string& data_base64, const std::string& mime_type);
Json reset_avatar(const CurrentUser& user);

struct AvatarImage {
  std::string bytes;
  std::string mime_type;
};
AvatarImage load_avatar(const CurrentUser& user);

}  // namespace app::services::identity
