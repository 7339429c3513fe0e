/*
 * Reads a stored approval request into an ApprovedChange and sends an approved request to the
 * apply function of its module.
 */
#include "app/services/records/approvals.h"

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/http/body_reader.h"
#include "app/services/records/business_records.h"
#include "app/services/records/ledgers.h"
#include "app/services/records/settlements.h"

namespace app::services::records {

ApprovedChange read_approved_change(const Json& payload, const Json& request, const char* record_key) {
  ApprovedChange c;
  const http::BodyReader row(request);
  c.action = row.text_or("action", "");
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      const std::string& key = it.key();
      // Confirmation bookkeeping keys are dropped, other underscore keys go to server_keys and the
      // rest go to body. Example: {_data_confirmation_id, _settlement_direction, amount} gives
      // server_keys {_settlement_direction} and body {amount}.
      if (starts_with(key, "_data_confirmation_")) continue;
      (starts_with(key, "_") ? c.server_keys : c.body)[key] = it.value();
    }
  // The request's object_id wins; only when it is absent is the id taken from server_keys under
  // record_key.
  c.record_id = row.integer("object_id");
  if (!c.record_id) c.record_id = http::BodyReader(c.server_keys).integer(record_key);
  return c;
}

Json apply_approved_change(const Json& request, const Json& payload, const identity::CurrentUser& reviewer) {
  // Module names match case-insensitively, because they are upper-cased first.
  const std::string module = to_upper(http::BodyReader(request).text_or("module", ""));
  if (module == "BUSINESS") return apply_business_record_approval_payload(payload, reviewer, request);
  if (module == "SETTLEMENT") return apply_settlement_approval_payload(payload, reviewer, request);
  if (module == "LEDGER") return apply_ledger_approval_payload(payload, reviewer, request);
  throw ValidationError("该确认类型暂不支持自动生效");
}

}  // namespace app::services::records
