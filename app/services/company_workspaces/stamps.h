#pragma once
// Time stamps in the names of the files kept beside a workspace database.
#include <string>

namespace app::services::company_workspaces {

// Local time "YYYYMMDD-HHMMSS-uuuuuu".
std::string local_micro_stamp();

}  // namespace app::services::company_workspaces
