#pragma once
// The store's time texts, all UTC: records "2026-01-02T03:04:05.123456+00:00",
// backup names "20260102_030405_123456".
#include <chrono>
#include <optional>
#include <string>

namespace app::services::cloud_store {

using Moment = std::chrono::system_clock::time_point;

std::string iso_micro(Moment t);
std::string iso_now();
std::string name_stamp(Moment t);
// "YYYY-MM-DD" and "YYYYMM" of a moment (UTC).
std::string utc_day(Moment t);
std::string utc_month(Moment t);
// The first "YYYYMMDD_HHMMSS" in a file name, as "YYYY-MM-DDTHH:MM:SS+00:00";
// nullopt when there is none or it is no real time.
std::optional<std::string> iso_from_name(const std::string& file_name);

}  // namespace app::services::cloud_store
