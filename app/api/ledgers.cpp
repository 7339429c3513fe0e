#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/core/errors.h"
#include "app/services/records/ledgers.h"

namespace app::api {

using namespace http;
namespace records = services::records;

namespace {

Field text(const char* name) { return Field::body(name, FieldType::String); }
Field integer(const char* name) { return Field::body(name, FieldType::Integer); }
Field number(const char* name) { return Field::body(name, FieldType::Number); }
Field date(const char* name) { return Field::body(name, FieldType::Date); }

// The body of each ledger; the service reads only these fields.
std::vector<Field> ledger_body(const std::string& type) {
  std::vector<Field> f{integer("project_id").required()};
  auto add = [&](std::initializer_list<Field> more) { f.insert(f.end(), more); };
  if (type == "tax-records")
    add({date("tax_date").required(), text("tax_type").required(), text("tax_category"), number("amount").required(),
         number("tax_base_amount"), Field::body("tax_calc_rate", FieldType::Any), text("tax_measure_scope"),
         text("tax_measure_type"), text("included_in_project_balance"), text("data_source"),
         text("business_direction"), text("source_mode"), text("source_record_type"),
         Field::body("source_record_id", FieldType::Any), text("tax_record_status"), text("calc_description"),
         text("bearing_method"), integer("is_system_generated"), number("original_amount"),
         Field::body("original_tax_calc_rate", FieldType::Any), text("adjustment_reason"),
         Field::body("rule_snapshot_json", FieldType::Any), text("payment_method"), text("reimbursement_status"),
         text("deduction_status"), text("external_doc_no"), text("voucher_no"), text("source_note"), text("remark")});
  else if (type == "management-fees")
    add({date("record_date").required(), text("node"), number("actual_amount").required(), text("source_mode"),
         integer("source_receipt_id"), integer("receipt_sequence"), integer("plan_id"), number("calculated_amount"),
         text("adjustment_reason"), Field::body("rule_snapshot_json", FieldType::Any), text("remark")});
  else if (type == "guarantees")
    add({date("record_date").required(), text("guarantee_type"),
         text("direction").one_of({"扣留", "调增", "释放", "调减"}), number("amount").required(),
         text("guarantee_status"), text("reason"), text("source_mode"), integer("source_receipt_id"),
         integer("receipt_sequence"), integer("plan_id"), number("calculated_amount"), text("adjustment_reason"),
         Field::body("rule_snapshot_json", FieldType::Any), text("remark")});
  else if (type == "partner-transactions")
    add({date("trans_date").required(), text("direction"), text("account_name"), number("amount").required(),
         text("content"), text("remark")});
  else if (type == "partner-transactions-v2")
    add({date("trans_date").required(), text("trans_type").required(), text("direction_effect"),
         number("amount").required(), text("counterparty_name"), text("actual_receiver"), text("fund_purpose"),
         text("repayment_method"), text("remark")});
  else if (type == "penalties")
    add({date("penalty_date").required(), text("penalty_reason"), number("proposed_amount").required(),
         text("remark")});
  else if (type == "deductions")
    add({date("record_date"), text("deduction_type"), number("amount").required(), text("counterparty_name"),
         text("reason"), text("offline_reference_no"), text("remark")});
  else if (type == "positive-adjustments")
    add({text("registered_at"), text("adjustment_type"), text("adjustment_reason"), number("amount").required(),
         text("offline_reference_no"), text("remark")});
  else
    throw ApiError(404, "台账类型不存在");
  return f;
}

constexpr const char* LEDGER_KEYS[] = {"tax-records", "management-fees",   "guarantees", "partner-transactions",
                                       "partner-transactions-v2", "penalties", "deductions", "positive-adjustments"};

// The generic update takes any JSON object and reads it with the body of its
// ledger; a body that does not fit answers 400 with the validation text.
Json body_for_generic_update(const std::string& type, const Request& req) {
  if (!records::is_generic_ledger_type(type)) throw ApiError(404, "台账类型不存在");
  Route probe;
  probe.fields = ledger_body(type);
  probe.json_body = true;
  Request r;
  r.body = req.body;
  r.headers = req.headers;
  const Json errors = validate_request(probe, r);
  if (!errors.empty()) {
    std::string where;
    for (const auto& part : errors[0].value("loc", Json::array()))
      where += (where.empty() ? "" : ".") + (part.is_string() ? part.get<std::string>() : part.dump());
    throw ValidationError("台账数据格式不正确：" + where + " " + errors[0].value("msg", std::string()));
  }
  return r.json;
}

Field record_id() { return Field::path("record_id", FieldType::Integer).required(); }

}  // namespace

void register_ledger_routes(Router& r) {
  // Before the {ledger_type} path, which would otherwise take it.
  r.get(
      "/api/ledgers/execution-overview", permission("LEDGER", "VIEW"),
      [](Request& req) {
        return Response::json(records::ledger_execution_overview(current_user(req), req.arg_int("project_id")));
      },
      {Field::query("project_id", FieldType::Integer).required()});
  r.get(
      "/api/ledgers/{ledger_type}", permission("LEDGER", "VIEW"),
      [](Request& req) {
        return Response::json(records::list_ledger(current_user(req), req.arg_text("ledger_type"),
                                                   req.arg_int("project_id"), req.arg("include_approvals") == true));
      },
      {Field::path("ledger_type", FieldType::String).required(),
       Field::query("project_id", FieldType::Integer).required(),
       Field::query("include_approvals", FieldType::Boolean).with_default(false)});
  for (const char* key : LEDGER_KEYS) {
    const std::string type = key;
    r.post(
        "/api/ledgers/" + type, permission("LEDGER", "CREATE"),
        [type](Request& req) { return Response::json(records::create_ledger_record(current_user(req), type, req.json)); },
        ledger_body(type));
  }
  r.put(
      "/api/ledgers/v2/partner-transactions/{record_id}", permission("LEDGER", "UPDATE"),
      [](Request& req) {
        return Response::json(
            records::update_partner_transaction_v2(current_user(req), req.arg_int("record_id"), req.json));
      },
      [] {
        auto f = ledger_body("partner-transactions-v2");
        f.push_back(record_id());
        return f;
      }());
  Route update;
  update.method = "PUT";
  update.pattern = "/api/ledgers/{ledger_type}/{record_id}";
  update.access = permission("LEDGER", "UPDATE");
  update.json_body = true;
  update.fields = {Field::path("ledger_type", FieldType::String).required(), record_id()};
  update.handler = [](Request& req) {
    const std::string type = req.arg_text("ledger_type");
    Json body = body_for_generic_update(type, req);
    return Response::json(records::update_ledger_record(current_user(req), type, req.arg_int("record_id"), body));
  };
  r.add(std::move(update));
  r.del(
      "/api/ledgers/{ledger_type}/{record_id}", permission("LEDGER", "DELETE"),
      [](Request& req) {
        return Response::json(
            records::delete_ledger_record(current_user(req), req.arg_text("ledger_type"), req.arg_int("record_id")));
      },
      {Field::path("ledger_type", FieldType::String).required(), record_id()});
}

}  // namespace app::api
