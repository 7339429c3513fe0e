#pragma once
// Time texts: database timestamps are UTC "YYYY-MM-DD HH:MM:SS" (as SQLite's
// CURRENT_TIMESTAMP); dates are "YYYY-MM-DD"; file names use local time.
#include <chrono>
#include <cstdint>
#include <string>

namespace app {

int64_t unix_now();
std::string utc_timestamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
// "YYYY-MM-DDTHH:MM:SS+00:00": UTC, ISO 8601 to the second with its offset.
std::string utc_iso_timestamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
std::string local_timestamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
std::string local_date(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
// "YYYYMMDD_HHMMSS" in local time, for file names.
std::string local_file_stamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
// True for a real calendar date written "YYYY-MM-DD".
bool is_valid_date(const std::string& s);

}  // namespace app
