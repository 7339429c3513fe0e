#pragma once
// What the record, ledger and settlement services share: reading request
// bodies, the project facts they fill defaults from, the data-confirmation
// decision and the audit entry that close every change.
//
// Every change goes through the same pipeline:
//   checks -> hold_for_confirmation (answer and stop when held) -> store in one
//   transaction -> derived rows, each in their own transaction -> audit entry.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"

namespace app::services::records {

using identity::CurrentUser;

// ---- body readers (absent and null read as the default)
std::optional<std::string> opt_text(const Json& body, const char* key);
std::string text_or(const Json& body, const char* key, const std::string& def);
// Trimmed of ASCII and Unicode blanks (U+3000 included).
std::string trimmed(const Json& body, const char* key);
bool is_blank(const std::optional<std::string>& s);
std::optional<int64_t> opt_int(const Json& body, const char* key);
std::optional<double> opt_number(const Json& body, const char* key);
double number_or(const Json& body, const char* key, double def);
// An optional text that is stored as given, or the fallback when absent/empty.
std::optional<std::string> text_or_fallback(const Json& body, const char* key, const char* fallback_key);

// ---- project facts
struct ProjectFacts {
  int64_t id = 0;
  std::optional<int64_t> customer_company_id;
  std::string project_no;
  int64_t owner_unit_id = 0;
  int64_t settlement_unit_id = 0;  // default settlement unit, else the owner
  int64_t invoice_unit_id = 0;     // default invoice unit, else settlement unit, else owner
  int64_t payer_unit_id = 0;       // default payer unit, else invoice unit, settlement unit, owner
  std::string vat_tax_method;      // "一般计税" when empty
};
// 400 "项目不存在" when the project is missing or deleted.
ProjectFacts load_project_facts(db::Connection& conn, int64_t project_id);
std::string unit_name(db::Connection& conn, int64_t unit_id);
// The body's `project_id` ("请先选择项目" when absent), checked open for the
// person (404 "项目不存在" / 400 when the project is closed).
int64_t open_body_project(const Json& body, const CurrentUser& user);

// ---- the data-confirmation decision
struct ConfirmationRequest {
  std::string confirmation_module;  // contracts, receipts, settlements, penalties, ...
  std::string action;               // CREATE, UPDATE, DELETE
  std::string module;               // BUSINESS, SETTLEMENT, LEDGER
  std::string object_type;          // BusinessRecord, Settlement, Ledger
  std::string title;
  Json payload;                     // the server keys (starting with "_") already added
  std::optional<int64_t> object_id;
};
// The client body without any key that starts with "_": server bookkeeping
// keys are added by the service, never taken from the client.
Json client_payload(const Json& body);
// When the company holds this change for data confirmation: the request is
// stored and the confirmation answer returned; nullopt lets the change go
// ahead. Changes applied from an approved request never come here.
std::optional<Json> hold_for_confirmation(const CurrentUser& user, const ConfirmationRequest& request);
// The answer of a held change.
Json confirmation_answer(int64_t approval_request_id);
// The payload as an apply function receives it, without the confirmation
// bookkeeping keys.
Json without_confirmation_metadata(const Json& payload);

// ---- writing rows (table and column names come from the callers' fixed lists)
using Columns = std::vector<std::pair<std::string, db::Value>>;
int64_t insert_row(db::Connection& conn, const char* table, const Columns& columns);
// Updates the live row `id`; 404 `not_found` when nothing changed.
void update_row(db::Connection& conn, const char* table, const Columns& columns, int64_t id,
                const std::string& not_found);
// Soft-deletes the live row `id`; 404 `not_found` when nothing changed.
void soft_delete_row(db::Connection& conn, const char* table, int64_t id, const std::string& not_found);

// ---- audit
void audit_change(const CurrentUser& user, const std::string& module, const std::string& action,
                  const std::string& description, const std::string& object_type, int64_t object_id,
                  const Json& after_data);

// ---- derived steps
// Runs a derived step after the main record was committed. A failure is
// logged and reported in `warnings` (the record stays saved and the answer
// says so, so that the client does not submit it again).
template <class F>
void run_derived_step(Json& warnings, const std::string& step_name, F&& step);
void note_derived_failure(Json& warnings, const std::string& step_name, const std::string& message);
// Adds `warning` and `derived_failures` to an answer when a derived step failed.
void attach_warnings(Json& answer, const Json& warnings);

}  // namespace app::services::records

#include "app/core/errors.h"

namespace app::services::records {
template <class F>
void run_derived_step(Json& warnings, const std::string& step_name, F&& step) {
  try {
    step();
  } catch (const ApiError& e) {
    note_derived_failure(warnings, step_name, e.detail().is_string() ? e.detail().get<std::string>() : e.what());
  } catch (const std::exception& e) {
    note_derived_failure(warnings, step_name, e.what());
  }
}
}  // namespace app::services::records
