#pragma once
// The two installer downloads as answers: the store's current package (what
// a publishing service serves) and the update client's verified download.
#include <string>

#include "app/http/request.h"
#include "app/services/releases/release_store.h"

namespace app::services::releases {

inline constexpr const char* INSTALLER_MEDIA_TYPE = "application/vnd.microsoft.portable-executable";

// The current package as an attachment under its uploaded name, exactly the
// bytes that were verified; 503 "当前还没有可下载的结算安装包" when there is
// none or its file no longer matches its record.
http::Response current_installer_response(ReleaseStore& store);

// The published installer fetched from the release service and verified, as
// an attachment named by the metadata, with the release headers; the
// temporary file is gone when this returns.
http::Response verified_update_response(const std::string& base_url);

}  // namespace app::services::releases
