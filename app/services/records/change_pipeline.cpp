/*
 * Runs a record change through the data-confirmation hold, then one immediate write transaction,
 * then the audit entry. run_change builds the held payload lazily, so the checks run only when
 * hold_for_confirmation decides the change is held. When the request brings no payload, those
 * checks run through a dry run of the write step. The filed payload is the client part of the
 * checked change plus the request's server keys and the confirmation metadata.
 */
#include "app/services/records/change_pipeline.h"

#include "app/services/audit/audit.h"
#include "app/services/confirmation/requests.h"

namespace app::services::records {

namespace {

// Underscore keys are stripped first, so only the request's server_keys can supply them; a server
// key also overwrites a same-named key from the checked change.
Json filed_payload(const ConfirmationRequest& request, const Json& checked) {
  Json payload = client_payload(checked);
  for (auto it = request.server_keys.begin(); it != request.server_keys.end(); ++it) payload[it.key()] = it.value();
  return payload;
}

// The write step in a transaction that is never committed: the checks run
// against the current data and leave nothing behind.
Json dry_run_payload(const WriteStep& write) {
  auto conn = db::get_connection();
  db::Transaction tx(conn, /*immediate=*/true);
  return write(conn).payload;
}

}  // namespace

Json run_change(const CurrentUser& user, const std::optional<ConfirmationRequest>& confirmation,
                const WriteStep& write) {
  if (confirmation) {
    auto checked = [&] {
      // A payload carried by the request is filed as it is; only without one does the write step
      // run in the throwaway transaction.
      return filed_payload(*confirmation, confirmation->payload ? *confirmation->payload : dry_run_payload(write));
    };
    if (auto held = hold_for_confirmation(user, *confirmation, checked)) return *held;
  }
  const Written done = db::unit_of_work(write, /*immediate=*/true);
  const AuditNote& a = done.audit;
  // The audit entry is tied to the row id the write step reports, not to the request's object_id.
  audit::audit_change(user, a.module, a.action, a.description, a.object_type, done.id, a.after_data);
  return done.answer;
}

std::optional<Json> hold_for_confirmation(const CurrentUser& user, const ConfirmationRequest& request,
                                          const std::function<Json()>& checked_payload) {
  if (!confirmation::should_submit_data_confirmation(user, request.confirmation_module, request.action))
    return std::nullopt;
  Json payload = checked_payload();
  const Json meta = confirmation::data_confirmation_payload_metadata(user.company_id(), request.confirmation_module);
  // Metadata keys are merged last and overwrite any same-named key already in the payload.
  for (auto it = meta.begin(); it != meta.end(); ++it) payload[it.key()] = it.value();
  std::optional<std::string> object_id;
  // The object id is filed as its decimal text, for example 42 becomes "42"; a missing id stays
  // absent.
  if (request.object_id) object_id = std::to_string(*request.object_id);
  const Json filed = confirmation::create_approval_request(user, request.module, request.action, request.object_type,
                                                           request.title, payload, object_id);
  return confirmation_answer(filed["id"].get<int64_t>());
}

Json confirmation_answer(int64_t approval_request_id) {
  Json a = Json::object();
  a["approval_required"] = true;
  a["approval_request_id"] = approval_request_id;
  a["status"] = "pending";
  a["message"] = "已提交数据确认，确认通过后生效";
  return a;
}

Json client_payload(const Json& body) {
  Json out = Json::object();
  if (!body.is_object()) return out;
  for (auto it = body.begin(); it != body.end(); ++it)
    if (it.key().empty() || it.key()[0] != '_') out[it.key()] = it.value();
  return out;
}

}  // namespace app::services::records
