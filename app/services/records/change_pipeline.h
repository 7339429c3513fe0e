#pragma once
// The one sequence every change of a business record, settlement or ledger
// row runs through:
//
//   1. normalise: the service reads the body into its change, before
//      anything is written;
//   2. confirmation hold: when the company holds the change for data
//      confirmation, the request is filed and its answer returned; nothing
//      is written;
//   3. one write transaction, taking the write lock before the first check
//      (BEGIN IMMEDIATE): the checks, the write and its derived rows (tax
//      lines, management-fee and guarantee rows, tax-package lines) commit
//      together or not at all. No other writer can slip in between a passed
//      check and the write, and a failing derived step fails the change with
//      its own error, leaving nothing stored;
//   4. the audit entry, after the commit (a failing entry fails the request;
//      the committed change stays).
//
// An approved request re-enters at step 3 (apply_approved_change in
// approvals.h): every check runs again, in the reviewer's name.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"

namespace app::services::records {

using identity::CurrentUser;

struct AuditNote {
  std::string module;       // BUSINESS, SETTLEMENT, LEDGER
  std::string action;       // CREATE, UPDATE, DELETE
  std::string description;
  std::string object_type;  // BusinessRecord, Settlement, Ledger
  Json after_data;
};

// What the write step (3) did.
struct Written {
  int64_t id = 0;    // the changed row
  Json answer;       // the route's answer
  AuditNote audit;
  Json payload;      // the checked change, as a held request files it
};
using WriteStep = std::function<Written(db::Connection&)>;

// The request filed for a held change.
struct ConfirmationRequest {
  ConfirmationRequest(std::string confirmation_module, std::string action, std::string module,
                      std::string object_type, std::string title, std::optional<int64_t> object_id)
      : confirmation_module(std::move(confirmation_module)),
        action(std::move(action)),
        module(std::move(module)),
        object_type(std::move(object_type)),
        title(std::move(title)),
        object_id(object_id) {}
  std::string confirmation_module;  // contracts, receipts, settlements, penalties, ...
  std::string action;               // CREATE, UPDATE, DELETE
  std::string module;               // BUSINESS, SETTLEMENT, LEDGER
  std::string object_type;          // BusinessRecord, Settlement, Ledger
  std::string title;
  std::optional<int64_t> object_id;
  // The payload to file. Without one, the change's checks run first (the
  // write step in a transaction that is rolled back) and the checked change
  // (`Written::payload`) is filed: nothing is filed for a change that the
  // checks refuse.
  std::optional<Json> payload;
  Json server_keys = Json::object();  // added to the filed payload
};

// Steps 2 to 4. `confirmation` is empty for a change applied from an
// approved request.
Json run_change(const CurrentUser& user, const std::optional<ConfirmationRequest>& confirmation,
                const WriteStep& write);

// ---- the confirmation seam

// When the company holds this change for data confirmation (the approval
// switch on and the kind's mode not "off"): the request is filed with
// `checked_payload()` (which runs the change's checks and answers the
// payload) plus the confirmation bookkeeping keys, and the confirmation
// answer returned; nullopt lets the change go ahead. Changes applied from an
// approved request never come here.
std::optional<Json> hold_for_confirmation(const CurrentUser& user, const ConfirmationRequest& request,
                                          const std::function<Json()>& checked_payload);
// The answer of a held change.
Json confirmation_answer(int64_t approval_request_id);
// The client body without any key that starts with "_": server bookkeeping
// keys are added by the service, never taken from the client.
Json client_payload(const Json& body);

}  // namespace app::services::records
