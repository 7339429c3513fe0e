#pragma once
// Upstream (owner side, one stream per project) and downstream (one stream
// per downstream contract) settlements: progress settlements and one final
// settlement. Directions reach SQL only through a fixed two-entry map.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"

namespace app::services::records {

// The one refusal of a second live final settlement of a project
// (downstream: of a contract).
inline constexpr const char* SECOND_FINAL_SETTLEMENT = "已经登记最终结算，请修改原最终结算记录，不要重复登记";
// Whether another live final settlement exists (`direction` "upstream" or
// "downstream"; `contract_id` counts downstream only; `self_id` is left out).
bool final_settlement_exists(db::Connection& conn, const std::string& direction, int64_t project_id,
                             std::optional<int64_t> contract_id, std::optional<int64_t> self_id);

Json list_settlements(const identity::CurrentUser& user, const std::string& direction, int64_t project_id);
// {id, message} or the confirmation answer.
Json create_settlement(const identity::CurrentUser& user, const std::string& direction, const Json& body);
Json update_settlement(const identity::CurrentUser& user, const std::string& direction, int64_t record_id,
                       const Json& body);
Json delete_settlement(const identity::CurrentUser& user, const std::string& direction, int64_t record_id);
Json apply_settlement_approval_payload(const Json& payload, const identity::CurrentUser& reviewer,
                                       const Json& request);

// The settlement summaries per counterparty and contract.
Json upstream_settlement_summary(const identity::CurrentUser& user, int64_t project_id);
Json downstream_settlement_summary(const identity::CurrentUser& user, int64_t project_id);

}  // namespace app::services::records
