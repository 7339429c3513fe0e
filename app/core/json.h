#pragma once
// JSON types of the system. Answers and stored documents keep key order,
// since key order is part of the interface.
#include <nlohmann/json.hpp>

namespace app {
using Json = nlohmann::ordered_json;
}
