/*
 * Two separate probes build the status. A quick integrity check on a pooled connection decides
 * database health, and a lookup finds the user's company name. Each probe catches its own errors,
 * so a failing one never hides the other. The labels are then picked from the runtime's cloud
 * flag.
 */
#include "app/services/workspace/runtime_status.h"

#include "app/core/config.h"
#include "app/core/strings.h"
#include "app/db/database.h"

namespace app::services::workspace {

Json runtime_status(const identity::CurrentUser& user) {
  bool cloud = config().is_cloud;
  bool connected = false;
  try {
    auto conn = db::get_connection();
    // quick_check(1) stops at the first problem it finds. A healthy database answers a single row
    // "ok", and any other answer counts as an error.
    auto row = conn.fetch_one("PRAGMA quick_check(1)");
    connected = row && row->size() > 0 && (*row)[0].as_text() == "ok";
  } catch (...) {
    connected = false;
  }
  std::string company;
  if (user.customer_company_id) {
    try {
      auto row = db::fetch_one("SELECT company_name FROM customer_companies WHERE id = ?", {*user.customer_company_id});
      if (row) company = trim(row->get_text("company_name"));
    } catch (...) {
      company = "";
    }
  }
  Json out = Json::object();
  out["mode"] = cloud ? "cloud" : "local";
  out["mode_label"] = cloud ? "云端模式" : "本地模式";
  out["connection"] = connected ? "connected" : "error";
  out["connection_label"] = connected ? (cloud ? "云端服务已连接" : "本地数据库已连接")
                                      : (cloud ? "云端服务连接失败" : "本地数据库连接失败");
  out["company"] = company;
  out["data_notice"] = cloud ? "当前公司业务数据实时保存至独立云端空间，按公司隔离并受权限保护。"
                             : "所有结算数据均保存在本地数据库，不上传、不对外传输。";
  return out;
}

}  // namespace app::services::workspace
