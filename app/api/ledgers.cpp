#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/records/ledgers.h"

namespace app::api {

using namespace http;
namespace records = services::records;

void register_ledger_routes(Router& r) {
  r.get(
      "/api/ledgers/{ledger_type}", permission("LEDGER", "VIEW"),
      [](Request& req) {
        return Response::json(
            records::list_ledger(current_user(req), req.arg_text("ledger_type"), req.arg_int("project_id")));
      },
      {Field::path("ledger_type", FieldType::String).required(),
       Field::query("project_id", FieldType::Integer).required(),
       Field::query("include_approvals", FieldType::Boolean).with_default(false)});
}

}  // namespace app::api
