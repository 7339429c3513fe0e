#pragma once
// Applying confirmed changes for the approval service: one entry point for
// the requests of business records, settlements and ledgers. Each change
// runs the change pipeline again from its write step, in the reviewer's
// name, so every check holds at the moment it is applied.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::records {

// A stored request, read for applying.
struct ApprovedChange {
  std::string action;                // CREATE, UPDATE, DELETE
  std::optional<int64_t> record_id;  // the request's object id, else the payload's record key
  Json body = Json::object();        // the payload without any key that starts with "_"
  Json server_keys = Json::object(); // the payload's own keys ("_settlement_direction", ...), without
                                     // the confirmation bookkeeping
};
// `request` is the stored request row (`action`, `object_id`); `record_key`
// names the payload key that carries the record id.
ApprovedChange read_approved_change(const Json& payload, const Json& request, const char* record_key);

// Performs the approved request with the apply function of its module:
// "BUSINESS" (apply_business_record_approval_payload), "SETTLEMENT"
// (apply_settlement_approval_payload), "LEDGER"
// (apply_ledger_approval_payload); any other module answers 400
// "该确认类型暂不支持自动生效". The answer carries the changed row's `id`.
Json apply_approved_change(const Json& request, const Json& payload, const identity::CurrentUser& reviewer);

}  // namespace app::services::records
