#pragma once
// The front end's layout document ("ui-layout.config.json" in the static
// directory): a fixed key set, sanitized on every read and save.
#include "app/core/json.h"

namespace app::services::design {

Json default_layout();
// Exactly the default keys in the default order; present keys keep their
// value (null included), missing keys take the default, unknown keys drop.
Json sanitize_layout(const Json& given);
// Reads the stored document (writing the default first when missing and the
// folder is writable). A corrupt file is a 400 "排版配置文件损坏".
Json read_layout();
// Sanitizes and stores the document atomically; returns what was stored.
Json save_layout(const Json& given);

}  // namespace app::services::design
