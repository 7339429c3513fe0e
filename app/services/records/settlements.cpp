/*
 * Handles upstream and downstream settlement records: listing, creating, updating and deleting
 * them, applying approved confirmation requests, and building the per-counterparty summaries. A
 * direction key picks one entry of DIRECTIONS, and that entry's table name is the only direction
 * text spliced into SQL. Each write reads the body once into a SettlementChange. Then, inside
 * run_change's callback, prepare validates it and builds the columns, the support helpers write
 * the row, and an upstream change resyncs the project's receipt deductions on the same connection.
 * Approved requests re-enter the same do_* paths with approved set, so confirmation hands
 * run_change no request.
 */
#include "app/services/records/settlements.h"

#include <cmath>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/db/database.h"
#include "app/http/body_reader.h"
#include "app/services/calc/money.h"
#include "app/services/calc/records/settlement_summary.h"
#include "app/services/projects/guards.h"
#include "app/services/records/approvals.h"
#include "app/services/records/change_pipeline.h"
#include "app/services/records/receipt_deductions.h"
#include "app/services/records/support.h"

namespace app::services::records {

namespace {

// One settlement direction: the key clients send, the table its rows live in, the word used in
// messages, and whether it is the owner side.
struct Direction {
  const char* key;
  const char* table;
  const char* word;  // 对上 / 对下
  bool upstream;
};
// Exactly two entries. direction_of matches keys only against these, so every table name that
// reaches SQL comes from here.
constexpr Direction DIRECTIONS[] = {{"upstream", "upstream_settlements", "对上", true},
                                    {"downstream", "downstream_settlements", "对下", false}};

// Linear lookup of the key. Any other string, including an empty one, ends in a 404 rather than
// falling back to a default direction.
const Direction& direction_of(const std::string& key) {
  for (const auto& d : DIRECTIONS)
    if (key == d.key) return d;
  throw ApiError(404, "过程结算方向不存在");
}

// The confirmation bases accepted per direction. Both arrays hold six entries so they fit the
// fixed-size array parameter of in.
const char* const UPSTREAM_BASES[] = {"按发票确认", "按回款确认", "争议中", "其他依据确认", "正式结算文件",
                                      "按合同暂定金额确认"};
const char* const DOWNSTREAM_BASES[] = {"按付款确认", "按收票确认", "争议中", "其他依据确认", "正式结算文件",
                                        "按合同暂定金额确认"};

// Exact, case-sensitive match against a six-entry set with no trimming, so a basis with
// surrounding spaces is refused.
bool in(const std::string& v, const char* const (&set)[6]) {
  for (const char* s : set)
    if (v == s) return true;
  return false;
}

// A settlement change as the client sent it, read once from the body.
struct SettlementChange {
  std::optional<int64_t> project_id;
  std::optional<std::string> settlement_date;
  std::optional<std::string> settlement_node;  // stored as sent; "最终结算" (trimmed) marks the final
  // Defaults to 0 when absent. prepare then checks only finiteness for a final settlement and only
  // the sign for a progress one.
  double settlement_amount = 0;
  std::optional<std::string> confirmation_status;
  std::optional<std::string> owner_unit_name;       // upstream
  std::optional<int64_t> downstream_contract_id;    // downstream
  std::optional<std::string> downstream_unit_name;  // downstream
  std::optional<std::string> settlement_period;
  std::optional<std::string> evidence_note;
  std::optional<std::string> external_doc_no;
  std::optional<std::string> attachment_ref;
  std::optional<std::string> source_note;  // given, else the attachment reference
  std::optional<std::string> remark;
  Json payload;  // the body as sent; the checked change adds the stored columns
};

// Reads the body once, outside the write callback. Absent text or ids stay empty optionals; only
// the amount gets a default.
SettlementChange read_settlement_change(const Json& body) {
  const http::BodyReader in(body);
  SettlementChange c;
  c.project_id = in.integer("project_id");
  c.settlement_date = in.text("settlement_date");
  c.settlement_node = in.text("settlement_node");
  c.settlement_amount = in.number_or("settlement_amount", 0);
  c.confirmation_status = in.text("confirmation_status");
  c.owner_unit_name = in.text("owner_unit_name");
  c.downstream_contract_id = in.integer("downstream_contract_id");
  c.downstream_unit_name = in.text("downstream_unit_name");
  c.settlement_period = in.text("settlement_period");
  c.evidence_note = in.text("evidence_note");
  c.external_doc_no = in.text("external_doc_no");
  c.attachment_ref = in.text("attachment_ref");
  c.source_note = in.text_or_other("source_note", "attachment_ref");
  c.remark = in.text("remark");
  // The raw body is kept whole, so the stored payload still carries keys this struct does not
  // read, next to the columns prepare adds.
  c.payload = body;
  return c;
}

// Result of prepare: the project, whether the change is a final settlement, the downstream
// contract, the ordered column/value pairs to write, and the payload with those columns merged in.
struct Prepared {
  int64_t project_id = 0;
  bool is_final = false;
  std::optional<int64_t> contract_id;
  std::vector<std::pair<std::string, db::Value>> columns;
  Json payload;
};

// One live final settlement per project (downstream: per contract), checked
// in the write transaction itself.
void refuse_second_final(db::Connection& conn, const Direction& dir, const Prepared& p,
                         std::optional<int64_t> self_id) {
  // self_id leaves the record being updated out of the search, so re-saving the existing final
  // settlement is not refused. Non-final changes skip the query entirely.
  if (p.is_final && final_settlement_exists(conn, dir.key, p.project_id, p.contract_id, self_id))
    throw ValidationError(SECOND_FINAL_SETTLEMENT);
}

// Checks of create and update, in their fixed order, and the columns to store
// (the checked change also carries them, as a held request files it).
Prepared prepare(db::Connection& conn, const CurrentUser& user, const Direction& dir, const SettlementChange& c,
                 std::optional<int64_t> self_id) {
  Prepared p;
  // open_project refuses a missing project id or a project the user may not change, before any
  // other check runs.
  p.project_id = open_project(c.project_id, user);
  const int64_t project_id = p.project_id;
  if (http::is_blank(c.settlement_date)) throw ValidationError("结算日期不能为空");
  // Final only when the trimmed node equals the marker. For example, " 最终结算 " counts as final,
  // while the node is still stored untrimmed below.
  p.is_final = c.settlement_node && trim(*c.settlement_node) == "最终结算";
  const double amount = c.settlement_amount;
  // A final settlement may carry a negative adjustment, so only a non-finite amount is refused. A
  // progress settlement must be zero or more.
  if (p.is_final) {
    if (!std::isfinite(amount)) throw ValidationError("最终结算调整额无效");
  } else if (amount < 0) {
    throw ValidationError("金额不能小于0");
  }
  // A missing basis becomes 其他依据确认, which both direction sets accept.
  const std::string basis = c.confirmation_status.value_or("其他依据确认");
  p.payload = c.payload;
  // Each call records the column for the write and mirrors its JSON form into the payload, so the
  // two stay identical. The order of calls is the column order of the INSERT or UPDATE.
  auto set = [&](const char* column, db::Value v) {
    p.payload[column] = v.to_json();
    p.columns.emplace_back(column, std::move(v));
  };
  if (dir.upstream) {
    // load_project_facts throws if the project row is gone or soft-deleted, so an upstream change
    // also fails there.
    auto facts = load_project_facts(conn, project_id);
    // A blank owner unit falls back to the project's settlement unit name. That unit is itself the
    // owner unit when the project sets no default.
    const std::string unit = trim_unicode(c.owner_unit_name.value_or(""));
    if (!in(basis, UPSTREAM_BASES)) throw ValidationError("对上结算依据不支持");
    set("owner_unit_name", unit.empty() ? unit_name(conn, facts.settlement_unit_id) : unit);
    set("business_category", "项目结算");
    set("contract_source", "");
  } else {
    if (!in(basis, DOWNSTREAM_BASES)) throw ValidationError("对下结算依据不支持");
    // A downstream settlement must name a contract. Its id also scopes the final-settlement check
    // to that contract.
    p.contract_id = c.downstream_contract_id;
    if (!p.contract_id) throw ValidationError("对下过程结算必须选择具体对下合同");
    // The contract must be live and belong to this project. The LEFT JOIN keeps it even without a
    // counterparty unit, in which case the unit name is empty.
    auto contract = conn.fetch_one(
        "SELECT c.contract_no, c.business_category, c.direction, u.unit_name FROM contracts c "
        "LEFT JOIN units u ON u.id = c.counterparty_unit_id WHERE c.id = ? AND c.project_id = ? AND c.is_deleted = 0",
        {*p.contract_id, project_id});
    // After trimming, both 对下 and "downstream" are accepted as the contract's direction.
    const std::string cdir = contract ? trim(contract->get_text("direction")) : "";
    if (!contract || (cdir != "对下" && cdir != "downstream")) throw ValidationError("对下过程结算关联合同不存在");
    const std::string contract_unit = trim(contract->get_text("unit_name"));
    // A given unit name must equal the contract's unit after trimming. An empty one is accepted,
    // and the contract's unit is stored either way.
    const std::string given_unit = trim_unicode(c.downstream_unit_name.value_or(""));
    if (!given_unit.empty() && given_unit != contract_unit)
      throw ValidationError("对下过程结算单位必须与关联合同单位一致");
    // A blank contract category is stored as 未分类.
    std::string category = trim(contract->get_text("business_category"));
    set("downstream_unit_name", contract_unit);
    set("downstream_contract_id", *p.contract_id);
    set("business_category", category.empty() ? "未分类" : category);
    set("contract_source", trim(contract->get_text("contract_no")));
  }
  // Runs after the contract is resolved, because the downstream check is per contract, and before
  // anything is written.
  refuse_second_final(conn, dir, p, self_id);
  set("project_id", project_id);
  set("settlement_period", c.settlement_period);
  set("settlement_node", c.settlement_node);
  set("settlement_date", c.settlement_date.value_or(""));
  set("settlement_amount", calc::money_to_float(amount));
  set("confirmation_status", basis);
  set("evidence_note", c.evidence_note);
  set("external_doc_no", c.external_doc_no);
  set("attachment_ref", c.attachment_ref);
  set("source_note", c.source_note);
  set("remark", c.remark);
  return p;
}

// Finds the live record in the direction's table and requires its project to be open for the user;
// a missing or soft-deleted id is a 404. The returned project is the one stored before the change.
int64_t stored_project(db::Connection& conn, const CurrentUser& user, const Direction& dir, int64_t id) {
  auto row = conn.fetch_one(std::string("SELECT project_id FROM ") + dir.table + " WHERE id = ? AND is_deleted = 0",
                            {id});
  if (!row) throw ApiError(404, "过程结算记录不存在");
  projects::ensure_project_open(row->get_int("project_id"), user);
  return row->get_int("project_id");
}

Json answer(int64_t id, const std::string& message) {
  Json a = Json::object();
  a["id"] = id;
  a["message"] = message;
  return a;
}

// The confirmation request of a change (none when the change comes from an
// approved request).
std::optional<ConfirmationRequest> confirmation(bool approved, const Direction& dir, const char* action,
                                                const char* title, std::optional<int64_t> id) {
  // A change coming from an approved request gets no confirmation request of its own.
  if (approved) return std::nullopt;
  ConfirmationRequest r("settlements", action, "SETTLEMENT", "Settlement", title, id);
  // The direction and record id travel as server keys. apply_settlement_approval_payload reads
  // them back to route the approved change.
  r.server_keys["_settlement_direction"] = dir.key;
  if (id) r.server_keys["_settlement_record_id"] = *id;
  return r;
}

AuditNote audit_note(const char* action, const std::string& description, Json after) {
  return {"SETTLEMENT", action, description, "Settlement", std::move(after)};
}

Json do_create(const CurrentUser& user, const Direction& dir, const Json& body, bool approved) {
  const SettlementChange change = read_settlement_change(body);
  // prepare, the insert and the resync run in that order inside the run_change callback, all on
  // its connection.
  return run_change(user, confirmation(approved, dir, "CREATE", "新增过程结算", std::nullopt), [&](db::Connection& conn) {
    const Prepared p = prepare(conn, user, dir, change, std::nullopt);
    const int64_t id = insert_row(conn, dir.table, p.columns);
    // A final upstream settlement changes the management-fee base.
    if (dir.upstream && p.is_final) sync_project_receipt_deductions(conn, p.project_id);
    const std::string label = p.is_final ? "最终结算" : "过程结算";
    // An approved create is audited as 新增…过程结算 whatever its node. A direct create names 最终结算 or
    // 过程结算 according to is_final.
    return Written{id, answer(id, std::string(dir.word) + label + "保存成功"),
                   audit_note("CREATE", std::string("新增") + dir.word + (approved ? std::string("过程结算") : label),
                              Json{{"project_id", p.project_id}}),
                   p.payload};
  });
}

Json do_update(const CurrentUser& user, const Direction& dir, int64_t id, const Json& body, bool approved) {
  const SettlementChange change = read_settlement_change(body);
  return run_change(user, confirmation(approved, dir, "UPDATE", "修改过程结算", id), [&](db::Connection& conn) {
    // Read before prepare, so the old project is still known when the body moves the record to
    // another project.
    const int64_t old_project = stored_project(conn, user, dir, id);
    const Prepared p = prepare(conn, user, dir, change, id);
    update_row(conn, dir.table, p.columns, id, "过程结算记录不存在");
    if (dir.upstream) {
      // Upstream updates always resync the current project, and also the old one when the record
      // moved, so neither keeps deductions computed from stale settlements. Downstream updates
      // touch no deductions.
      sync_project_receipt_deductions(conn, p.project_id);
      if (old_project != p.project_id) sync_project_receipt_deductions(conn, old_project);
    }
    return Written{id, answer(id, std::string(dir.word) + "过程结算修改成功"),
                   audit_note("UPDATE", std::string("修改") + dir.word + "过程结算", Json{{"project_id", p.project_id}}),
                   p.payload};
  });
}

Json do_delete(const CurrentUser& user, const Direction& dir, int64_t id, bool approved) {
  return run_change(user, confirmation(approved, dir, "DELETE", "删除过程结算", id), [&](db::Connection& conn) {
    // The project is read before the soft delete, because stored_project no longer finds the row
    // once it is deleted.
    const int64_t project_id = stored_project(conn, user, dir, id);
    soft_delete_row(conn, dir.table, id, "过程结算记录不存在");
    if (dir.upstream) sync_project_receipt_deductions(conn, project_id);
    return Written{id, answer(id, "过程结算记录已删除"), audit_note("DELETE", "删除过程结算", Json{{"direction", dir.key}}),
                   Json::object()};
  });
}

}  // namespace

bool final_settlement_exists(db::Connection& conn, const std::string& direction, int64_t project_id,
                             std::optional<int64_t> contract_id, std::optional<int64_t> self_id) {
  // direction_of also validates the direction, throwing a 404 for anything but the two keys.
  const Direction& dir = direction_of(direction);
  std::string sql = std::string("SELECT id FROM ") + dir.table +
                    " WHERE project_id = ? AND is_deleted = 0 AND TRIM(COALESCE(settlement_node, '')) = '最终结算' "
                    "AND id != ?";
  db::Params params{project_id, self_id.value_or(0)};
  if (!dir.upstream) {
    sql += " AND downstream_contract_id = ?";
    // Downstream finals are counted per contract; a missing contract id is bound as 0.
    params.push_back(contract_id.value_or(0));
  }
  return conn.fetch_one(sql, params).has_value();
}

Json list_settlements(const CurrentUser& user, const std::string& direction, int64_t project_id) {
  const Direction& dir = direction_of(direction);
  // Listing needs only VIEW access, unlike writes, which need an open project.
  projects::ensure_project_exists(project_id, user, "VIEW");
  // Rows are ordered newest date first, with ties broken by id. The downstream LEFT JOIN matches
  // only a live contract, so a deleted contract leaves the linked columns null.
  std::string sql =
      dir.upstream
          ? "SELECT * FROM upstream_settlements WHERE project_id = ? AND is_deleted = 0 "
            "ORDER BY settlement_date DESC, id DESC"
          : "SELECT s.*, c.id AS linked_id, c.contract_no AS linked_no, c.external_doc_no AS contract_external_doc_no "
            "FROM downstream_settlements s LEFT JOIN contracts c ON c.id = s.downstream_contract_id "
            "AND c.is_deleted = 0 WHERE s.project_id = ? AND s.is_deleted = 0 "
            "ORDER BY s.settlement_date DESC, s.id DESC";
  Json out = Json::array();
  for (const auto& r : db::fetch_all(sql, {project_id})) {
    Json row = r.to_json();
    // A blank category is shown as 未分类, the same default prepare stores for downstream rows.
    if (trim(r.get_text("business_category")).empty()) row["business_category"] = "未分类";
    if (!dir.upstream) {
      // When the contract is live, its current number replaces the stored contract_source;
      // otherwise the stored value stays. The helper columns are removed either way, while
      // contract_external_doc_no stays in the row.
      if (!r.is_null("linked_id")) row["contract_source"] = r["linked_no"].to_json();
      row.erase("linked_id");
      row.erase("linked_no");
    }
    out.push_back(row);
  }
  return out;
}

Json create_settlement(const CurrentUser& user, const std::string& direction, const Json& body) {
  return do_create(user, direction_of(direction), body, false);
}
Json update_settlement(const CurrentUser& user, const std::string& direction, int64_t record_id, const Json& body) {
  return do_update(user, direction_of(direction), record_id, body, false);
}
Json delete_settlement(const CurrentUser& user, const std::string& direction, int64_t record_id) {
  return do_delete(user, direction_of(direction), record_id, false);
}

Json apply_settlement_approval_payload(const Json& payload, const CurrentUser& reviewer, const Json& request) {
  const ApprovedChange c = read_approved_change(payload, request, "_settlement_record_id");
  const std::string direction = http::BodyReader(c.server_keys).text_or("_settlement_direction", "");
  // Only the two known directions are routed. An unknown direction on CREATE gets its own error,
  // while on UPDATE or DELETE it falls through to the invalid-action error below.
  const bool known = direction == "upstream" || direction == "downstream";
  if (c.action == "CREATE") {
    if (!known) throw ValidationError("结算确认方向无效");
    return do_create(reviewer, direction_of(direction), c.body, true);
  }
  if ((c.action == "UPDATE" || c.action == "DELETE") && known) {
    // UPDATE and DELETE need the record id the request carried; without one they answer 404.
    if (!c.record_id) throw ApiError(404, "过程结算记录不存在");
    return c.action == "UPDATE" ? do_update(reviewer, direction_of(direction), *c.record_id, c.body, true)
                                : do_delete(reviewer, direction_of(direction), *c.record_id, true);
  }
  throw ValidationError("结算确认动作无效");
}

namespace {

using calc::records::Stage;
using calc::records::SummaryRecord;

// Keeps SQL NULL apart from an empty string, so a missing external document number stays absent.
std::optional<std::string> opt_col(const db::Row& r, const char* col) {
  if (r.is_null(col)) return std::nullopt;
  return r.get_text(col);
}

// Downstream records joined to their live downstream contract; those whose
// contract (or, for invoices and payments, unit) is gone are left out.
void add_downstream(db::Connection& conn, std::vector<SummaryRecord>& out, Stage stage, const char* sql,
                    int64_t project_id) {
  // Relies on each caller's SELECT aliasing unit_name, business_category, contract_id,
  // contract_no, external_doc_no and amount.
  for (const auto& r : conn.fetch_all(sql, {project_id})) {
    SummaryRecord rec;
    rec.stage = stage;
    rec.unit_name = r.get_text("unit_name");
    rec.business_category = r.get_text("business_category");
    rec.contract_id = r.get_int("contract_id");
    rec.contract_no = r.get_text("contract_no");
    rec.contract_external_doc_no = opt_col(r, "external_doc_no");
    rec.amount = r.get_double("amount");
    out.push_back(rec);
  }
}

}  // namespace

// Collects four stages in a fixed order: contracts, settlements, invoices and receipts, each
// ordered by id. Contracts, invoices and receipts drop rows without a matching unit through the
// inner join. Settlements use their stored owner unit name and contract_source.
Json upstream_settlement_summary(const CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  // Reads on a connection of its own, outside any write transaction.
  auto conn = db::get_connection();
  std::vector<SummaryRecord> recs;
  for (const auto& r : conn.fetch_all(
           "SELECT u.unit_name, c.business_category, c.contract_no, c.contract_name, c.amount_tax_included AS amount "
           "FROM contracts c JOIN units u ON u.id = c.counterparty_unit_id "
           "WHERE c.project_id = ? AND c.is_deleted = 0 AND c.direction = '对上' ORDER BY c.id",
           {project_id}))
    recs.push_back({Stage::Contract, r.get_text("unit_name"), r.get_text("business_category"), std::nullopt,
                    r.get_text("contract_no"), r.get_text("contract_name"), std::nullopt, r.get_double("amount")});
  for (const auto& r : conn.fetch_all(
           "SELECT owner_unit_name, business_category, contract_source, settlement_amount FROM upstream_settlements "
           "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
           {project_id}))
    recs.push_back({Stage::Settlement, r.get_text("owner_unit_name"), r.get_text("business_category"), std::nullopt,
                    r.get_text("contract_source"), "", std::nullopt, r.get_double("settlement_amount")});
  for (const auto& r : conn.fetch_all(
           "SELECT u.unit_name, i.business_category, i.contract_no, i.amount_tax_included AS amount "
           "FROM upstream_invoices i JOIN units u ON u.id = i.owner_unit_id "
           "WHERE i.project_id = ? AND i.is_deleted = 0 ORDER BY i.id",
           {project_id}))
    recs.push_back({Stage::Invoice, r.get_text("unit_name"), r.get_text("business_category"), std::nullopt,
                    r.get_text("contract_no"), "", std::nullopt, r.get_double("amount")});
  for (const auto& r : conn.fetch_all(
           "SELECT u.unit_name, x.business_category, x.contract_no, x.amount FROM upstream_receipts x "
           "JOIN units u ON u.id = x.payer_unit_id WHERE x.project_id = ? AND x.is_deleted = 0 ORDER BY x.id",
           {project_id}))
    recs.push_back({Stage::Receipt, r.get_text("unit_name"), r.get_text("business_category"), std::nullopt,
                    r.get_text("contract_no"), "", std::nullopt, r.get_double("amount")});
  return calc::records::upstream_settlement_summary(recs);
}

// Collects downstream contracts, settlements, invoices and payments in that order, then passes
// them to the calc summary together with the project's upstream contract and settlement totals.
Json downstream_settlement_summary(const CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  auto conn = db::get_connection();
  std::vector<SummaryRecord> recs;
  for (const auto& r : conn.fetch_all(
           "SELECT c.id, u.unit_name, c.business_category, c.contract_no, c.contract_name, c.external_doc_no, "
           "c.amount_tax_included AS amount FROM contracts c JOIN units u ON u.id = c.counterparty_unit_id "
           "WHERE c.project_id = ? AND c.is_deleted = 0 AND c.direction = '对下' ORDER BY c.id",
           {project_id}))
    recs.push_back({Stage::Contract, r.get_text("unit_name"), r.get_text("business_category"), r.get_int("id"),
                    r.get_text("contract_no"), r.get_text("contract_name"), opt_col(r, "external_doc_no"),
                    r.get_double("amount")});
  // Keeps only records tied to a live downstream contract. The contract's counterparty unit is
  // optional, so COALESCE falls back to the record's own unit and category.
  static constexpr const char* LIVE_CONTRACT =
      " JOIN contracts c ON c.id = x.downstream_contract_id AND c.is_deleted = 0 AND c.direction = '对下' "
      "LEFT JOIN units cu ON cu.id = c.counterparty_unit_id ";
  add_downstream(conn, recs, Stage::Settlement,
                 (std::string("SELECT COALESCE(cu.unit_name, x.downstream_unit_name) AS unit_name, "
                              "COALESCE(c.business_category, x.business_category) AS business_category, "
                              "c.id AS contract_id, c.contract_no, c.external_doc_no, x.settlement_amount AS amount "
                              "FROM downstream_settlements x") +
                  LIVE_CONTRACT + "WHERE x.project_id = ? AND x.is_deleted = 0 ORDER BY x.id")
                     .c_str(),
                 project_id);
  // Invoices and payments also inner-join their own unit, so a record whose unit row is missing is
  // dropped.
  add_downstream(conn, recs, Stage::Invoice,
                 (std::string("SELECT COALESCE(cu.unit_name, xu.unit_name) AS unit_name, "
                              "COALESCE(c.business_category, x.business_category) AS business_category, "
                              "c.id AS contract_id, c.contract_no, c.external_doc_no, x.amount_tax_included AS amount "
                              "FROM downstream_invoices x JOIN units xu ON xu.id = x.unit_id") +
                  LIVE_CONTRACT + "WHERE x.project_id = ? AND x.is_deleted = 0 ORDER BY x.id")
                     .c_str(),
                 project_id);
  add_downstream(conn, recs, Stage::Payment,
                 (std::string("SELECT COALESCE(cu.unit_name, xu.unit_name) AS unit_name, "
                              "COALESCE(c.business_category, x.business_category) AS business_category, "
                              "c.id AS contract_id, c.contract_no, c.external_doc_no, x.amount "
                              "FROM downstream_payments x JOIN units xu ON xu.id = x.unit_id") +
                  LIVE_CONTRACT + "WHERE x.project_id = ? AND x.is_deleted = 0 ORDER BY x.id")
                     .c_str(),
                 project_id);
  // ?1 binds the single parameter in both subqueries. Each sum falls back to 0, so the row always
  // exists and totals can be dereferenced.
  auto totals = conn.fetch_one(
      "SELECT (SELECT COALESCE(SUM(amount_tax_included), 0) FROM contracts WHERE project_id = ?1 AND is_deleted = 0 "
      "AND direction = '对上') AS contract_total, (SELECT COALESCE(SUM(settlement_amount), 0) FROM "
      "upstream_settlements WHERE project_id = ?1 AND is_deleted = 0) AS settlement_total",
      {project_id});
  return calc::records::downstream_settlement_summary(recs, totals->get_double("contract_total"),
                                                      totals->get_double("settlement_total"));
}

}  // namespace app::services::records
