/*
 * Registers three read-only tax endpoints. Each requires the TAX/VIEW permission and a required
 * integer project_id query field, which the frame checks before the handler runs. Each handler
 * passes the current user and that id to a service and answers its result as JSON.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/analysis/dashboard.h"
#include "app/services/taxes/tax_service.h"

namespace app::api {

using namespace http;

void register_tax_routes(Router& r) {
  r.get(
      "/api/taxes/summary", permission("TAX", "VIEW"),
      [](Request& req) {
        return Response::json(services::taxes::tax_summary(current_user(req), req.arg_int("project_id")));
      },
      {Field::query("project_id", FieldType::Integer).required()});
  r.get(
      "/api/taxes/invoice-details", permission("TAX", "VIEW"),
      [](Request& req) {
        return Response::json(services::taxes::invoice_details(current_user(req), req.arg_int("project_id")));
      },
      {Field::query("project_id", FieldType::Integer).required()});
  r.get(
      "/api/taxes/burden-risk", permission("TAX", "VIEW"),
      [](Request& req) {
        // Unlike the two routes above, burden-risk is computed by the analysis service rather than
        // the tax service.
        return Response::json(services::analysis::tax_burden_risk(current_user(req), req.arg_int("project_id")));
      },
      {Field::query("project_id", FieldType::Integer).required()});
}

}  // namespace app::api
