/*
 * Registers a project's stamp tax review under TAX permissions. A GET returns the taxes service's
 * review for the project, and a PUT corrects one tax record under that project.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/taxes/stamp_tax_review.h"

namespace app::api {

using namespace http;
namespace taxes = services::taxes;

void register_stamp_tax_review_routes(Router& r) {
  r.get(
      "/api/v4/projects/{project_id}/stamp-tax-review", permission("TAX", "VIEW"),
      [](Request& req) {
        return Response::json(taxes::stamp_tax_review(current_user(req), req.arg_int("project_id")));
      },
      {Field::path("project_id", FieldType::Integer).required()});
  // Both ids come from the path. The five body fields are all optional, so a correction may send
  // any subset, and correct_stamp_tax receives the raw JSON body.
  r.put(
      "/api/v4/projects/{project_id}/stamp-tax-review/{tax_record_id}", permission("TAX", "UPDATE"),
      [](Request& req) {
        return Response::json(taxes::correct_stamp_tax(current_user(req), req.arg_int("project_id"),
                                                       req.arg_int("tax_record_id"), req.json));
      },
      {Field::path("project_id", FieldType::Integer).required(),
       Field::path("tax_record_id", FieldType::Integer).required(),
       Field::body("stamp_tax_item", FieldType::String), Field::body("tax_base_amount", FieldType::Number),
       Field::body("tax_calc_rate", FieldType::Number), Field::body("adjustment_reason", FieldType::String),
       Field::body("remark", FieldType::String)});
}

}  // namespace app::api
