/*
 * Reads one project's settings and business rows into calc::ProjectData for the tax engine. Each
 * table has one fixed SELECT, picked by the Statement enum and bound to the project id as its only
 * parameter; RowReader steps a statement from the connection's cache and reads columns by
 * position, and load gathers its rows through a per-table builder. load_project_data reads the
 * project row first, so a missing or deleted project throws before any other table is queried.
 * opt_text and opt_real give the same NULL handling for db::Row values.
 */
#include "app/services/taxes/loader.h"

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>

#include "app/core/errors.h"

namespace app::services::taxes {

namespace {

// Each enumerator indexes STATEMENTS, so a statement added here needs its SELECT at the same
// position there; STATEMENT_COUNT stays last because it sizes the array.
enum Statement : size_t {
  PROJECT,
  RULES,
  CONTRACTS,
  UPSTREAM_INVOICES,
  DOWNSTREAM_INVOICES,
  TAX_RECORDS,
  UPSTREAM_RECEIPTS,
  MANAGEMENT_FEE_RECORDS,
  POSITIVE_ADJUSTMENTS,
  PROJECT_DEDUCTIONS,
  UPSTREAM_SETTLEMENTS,
  DOWNSTREAM_SETTLEMENTS,
  DOWNSTREAM_PAYMENTS,
  GUARANTEE_RECORDS,
  PARTNER_TRANSACTIONS,
  STATEMENT_COUNT
};

// Columns are read by position, in the order of each SELECT list.
constexpr std::array<const char*, STATEMENT_COUNT> STATEMENTS = {
    "SELECT id, customer_company_id, contract_amount, management_fee_rate, management_fee_calc_method, "
    "fixed_management_fee_amount, management_fee_cap_amount, management_fee_tax_link_mode, guarantee_mode, "
    "guarantee_rate, guarantee_amount, income_tax_bearing, income_tax_handling, offset_benefit_owner, "
    "settlement_main_mode, mode_params_json, vat_tax_method, vat_rate, vat_levy_rate, prepaid_vat_rate, "
    "surcharge_tax_rate, is_cross_region, project_location_type, project_city_tax_rate, "
    "institution_location_type, institution_city_tax_rate, education_surcharge_rate, "
    "local_education_surcharge_rate, surcharge_reduction_rate, surcharge_reduction_expiry, "
    "surcharge_location_configured, prepaid_income_tax_rate, income_tax_measure_rate "
    "FROM projects WHERE id = ? AND is_deleted = 0",
    "SELECT id, tax_category, bearing_method, remark FROM tax_bearing_rules "
    "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, direction, amount_tax_included, final_settlement_amount, contract_no FROM contracts "
    "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, amount_tax_included, tax_rate, invoice_type FROM upstream_invoices "
    "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, amount_tax_included, tax_rate, invoice_type, is_deductible, simple_vat_deductible_subcontract "
    "FROM downstream_invoices WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, tax_type, tax_category, amount, bearing_method, payment_method, reimbursement_status, "
    "deduction_status, tax_measure_type, included_in_project_balance, source_mode, source_record_type, "
    "tax_record_status FROM tax_records WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, amount FROM upstream_receipts WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, actual_amount FROM management_fee_records WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, amount FROM project_positive_adjustments WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, amount FROM project_deductions WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, settlement_amount, settlement_node, contract_source FROM upstream_settlements "
    "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, downstream_contract_id, settlement_amount FROM downstream_settlements "
    "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, amount, fee_amount FROM downstream_payments WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, direction, amount FROM guarantee_records WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
    "SELECT id, direction, direction_effect, amount FROM project_partner_transactions "
    "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
};

// One statement of the connection's cache stepped row by row, its columns
// read by position straight from SQLite (no row objects). Null columns read
// as empty optionals; other storage classes convert as db::Value's lenient
// readers do.
class RowReader {
 public:
  // Members initialise in declaration order: db_, then statement_ from the connection's cache,
  // then stmt_ from statement_, so the raw handle is taken only once statement_ exists. The single
  // placeholder of every SELECT is bound to the project id, and a failed bind throws db::DbError.
  RowReader(db::Connection& conn, Statement which, int64_t project_id)
      : db_(conn.handle()), statement_(conn, STATEMENTS[which]), stmt_(statement_.raw()) {
    check(sqlite3_bind_int64(stmt_, 1, project_id));
  }
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  // True for each row and false once the rows run out; any other step code throws db::DbError with
  // SQLite's extended code and message.
  bool next() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    check(rc);
    return false;
  }

  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // An INTEGER column is read directly; any other storage class goes through db::Value::as_int.
  int64_t integer(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_INTEGER) return sqlite3_column_int64(stmt_, col);
    return value(col).as_int();
  }
  // NULL is empty and REAL is read directly; INTEGER, TEXT and BLOB convert through db::Value, so
  // an integer amount 100 comes back as 100.0.
  calc::OptReal real(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
      case SQLITE_NULL: return std::nullopt;
      case SQLITE_FLOAT: return sqlite3_column_double(stmt_, col);
      default: return value(col).as_double();
    }
  }
  calc::OptText text(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
      case SQLITE_NULL: return std::nullopt;
      case SQLITE_TEXT:
        // sqlite3_column_text is called before sqlite3_column_bytes, so the byte count is that of
        // the UTF-8 text just returned; passing the length keeps any embedded zero bytes.
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col)),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
      default: return value(col).as_text();
    }
  }

 private:
  // The column as a db::Value, for the storage classes the fast readers
  // above leave to its conversions.
  db::Value value(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
      case SQLITE_INTEGER: return db::Value(static_cast<long long>(sqlite3_column_int64(stmt_, col)));
      case SQLITE_FLOAT: return db::Value(sqlite3_column_double(stmt_, col));
      case SQLITE_TEXT:
        return db::Value(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col)),
                                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col))));
      case SQLITE_BLOB: {
        // A zero-length blob can come back as a null pointer, so an empty literal stands in and is
        // read with the length 0.
        const char* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        return db::Value(db::Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))});
      }
      default: return db::Value();
    }
  }
  // Reads the code and message from db_, since SQLite reports errors on the connection rather than
  // on the statement.
  void check(int rc) const {
    if (rc != SQLITE_OK) throw db::DbError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  db::Statement statement_;
  sqlite3_stmt* stmt_;
};

// Streams the statement's rows into `out`, one element built by `make` per
// row. The rows gather in fixed-size blocks and then move into a vector of
// exactly their number: at most twice the rows are held at once, where a
// doubling vector would hold three times at its last growth and keep up to
// half of it unused.
template <class T, class F>
void load(db::Connection& conn, Statement which, int64_t project_id, std::vector<T>& out, F&& make) {
  std::deque<T> rows;
  RowReader r(conn, which, project_id);
  while (r.next()) rows.push_back(make(r));
  // out may already hold elements; the reserve grows it by exactly the new rows, so the moves that
  // follow fill that room without reallocating.
  out.reserve(out.size() + rows.size());
  std::move(rows.begin(), rows.end(), std::back_inserter(out));
}

// The project's own settings, read by position in the order of its SELECT.
void read_project(db::Connection& conn, int64_t project_id, calc::ProjectRow& pr) {
  RowReader r(conn, PROJECT, project_id);
  // No row means the project is missing or has is_deleted set; the ValidationError stops the load
  // before any business table is read.
  if (!r.next()) throw ValidationError("项目不存在");
  pr.id = r.integer(0);
  // A NULL company leaves customer_company_id at the value pr already held.
  if (!r.is_null(1)) pr.customer_company_id = r.integer(1);
  // A NULL contract amount reads as 0.0, unlike the other rates and amounts, which keep NULL as an
  // empty optional.
  pr.contract_amount = r.real(2).value_or(0.0);
  pr.management_fee_rate = r.real(3);
  pr.management_fee_calc_method = r.text(4);
  pr.fixed_management_fee_amount = r.real(5);
  pr.management_fee_cap_amount = r.real(6);
  pr.management_fee_tax_link_mode = r.text(7);
  pr.guarantee_mode = r.text(8);
  pr.guarantee_rate = r.real(9);
  pr.guarantee_amount = r.real(10);
  pr.income_tax_bearing = r.text(11);
  pr.income_tax_handling = r.text(12);
  pr.offset_benefit_owner = r.text(13);
  pr.settlement_main_mode = r.text(14);
  pr.mode_params_json = r.text(15);
  pr.vat_tax_method = r.text(16);
  pr.vat_rate = r.real(17);
  pr.vat_levy_rate = r.real(18);
  pr.prepaid_vat_rate = r.real(19);
  pr.surcharge_tax_rate = r.real(20);
  // Flags are stored as integers; any nonzero value reads as true, the same as for
  // surcharge_location_configured below.
  pr.is_cross_region = r.integer(21) != 0;
  pr.project_location_type = r.text(22);
  pr.project_city_tax_rate = r.real(23);
  pr.institution_location_type = r.text(24);
  pr.institution_city_tax_rate = r.real(25);
  pr.education_surcharge_rate = r.real(26);
  pr.local_education_surcharge_rate = r.real(27);
  pr.surcharge_reduction_rate = r.real(28);
  pr.surcharge_reduction_expiry = r.text(29);
  pr.surcharge_location_configured = r.integer(30) != 0;
  pr.prepaid_income_tax_rate = r.real(31);
  pr.income_tax_measure_rate = r.real(32);
}

std::vector<calc::AmountRow> amounts(db::Connection& conn, Statement which, int64_t project_id) {
  std::vector<calc::AmountRow> out;
  // Shared by the four tables whose SELECT is only id and one amount column, each read by position
  // 0 and 1.
  load(conn, which, project_id, out, [](const RowReader& r) { return calc::AmountRow{r.integer(0), r.real(1)}; });
  return out;
}

}  // namespace

// The span views the static array, so it stays valid for the whole program; its order is the
// enum's, which is the order load_project_data reads in.
std::span<const char* const> project_row_statements() { return STATEMENTS; }

// The project row comes first so that a missing project throws before anything else is read; then
// each business table is queried in turn on the same connection, in the order of its statement.
calc::ProjectData load_project_data(db::Connection& conn, int64_t project_id, const std::string& today) {
  calc::ProjectData d;
  d.today = today;
  read_project(conn, project_id, d.project);
  load(conn, RULES, project_id, d.tax_bearing_rules, [](const RowReader& r) {
    return calc::TaxBearingRuleRow{r.integer(0), r.text(1), r.text(2), r.text(3)};
  });
  load(conn, CONTRACTS, project_id, d.contracts, [](const RowReader& r) {
    return calc::ContractRow{r.integer(0), r.text(1), r.real(2), r.real(3), r.text(4)};
  });
  load(conn, UPSTREAM_INVOICES, project_id, d.upstream_invoices, [](const RowReader& r) {
    return calc::UpstreamInvoiceRow{r.integer(0), r.real(1), r.real(2), r.text(3)};
  });
  load(conn, DOWNSTREAM_INVOICES, project_id, d.downstream_invoices, [](const RowReader& r) {
    return calc::DownstreamInvoiceRow{r.integer(0), r.real(1), r.real(2), r.text(3), r.text(4), r.text(5)};
  });
  load(conn, TAX_RECORDS, project_id, d.tax_records, [](const RowReader& r) {
    calc::TaxRecordRow t;
    t.id = r.integer(0);
    t.tax_type = r.text(1);
    t.tax_category = r.text(2);
    t.amount = r.real(3);
    t.bearing_method = r.text(4);
    t.payment_method = r.text(5);
    t.reimbursement_status = r.text(6);
    t.deduction_status = r.text(7);
    t.tax_measure_type = r.text(8);
    t.included_in_project_balance = r.text(9);
    t.source_mode = r.text(10);
    t.source_record_type = r.text(11);
    t.tax_record_status = r.text(12);
    return t;
  });
  d.upstream_receipts = amounts(conn, UPSTREAM_RECEIPTS, project_id);
  d.management_fee_records = amounts(conn, MANAGEMENT_FEE_RECORDS, project_id);
  d.positive_adjustments = amounts(conn, POSITIVE_ADJUSTMENTS, project_id);
  d.project_deductions = amounts(conn, PROJECT_DEDUCTIONS, project_id);
  load(conn, UPSTREAM_SETTLEMENTS, project_id, d.upstream_settlements, [](const RowReader& r) {
    return calc::UpstreamSettlementRow{r.integer(0), r.real(1), r.text(2), r.text(3)};
  });
  load(conn, DOWNSTREAM_SETTLEMENTS, project_id, d.downstream_settlements, [](const RowReader& r) {
    // downstream_contract_id goes through the real reader and a cast: a non-NULL value converts as
    // a real and the cast truncates it toward zero (7.0 gives 7), while NULL leaves it empty.
    calc::DownstreamSettlementRow row{r.integer(0), std::nullopt, r.real(2)};
    if (auto contract = r.real(1)) row.downstream_contract_id = static_cast<int64_t>(*contract);
    return row;
  });
  load(conn, DOWNSTREAM_PAYMENTS, project_id, d.downstream_payments, [](const RowReader& r) {
    return calc::DownstreamPaymentRow{r.integer(0), r.real(1), r.real(2)};
  });
  load(conn, GUARANTEE_RECORDS, project_id, d.guarantee_records, [](const RowReader& r) {
    return calc::GuaranteeRow{r.integer(0), r.text(1), r.real(2)};
  });
  load(conn, PARTNER_TRANSACTIONS, project_id, d.partner_transactions, [](const RowReader& r) {
    return calc::PartnerTransactionRow{r.integer(0), r.text(1), r.text(2), r.real(3)};
  });
  return d;
}

// Looks the column up by name; NULL gives nullopt, and any other value goes through
// db::Value::as_text.
calc::OptText opt_text(const db::Row& r, std::string_view col) {
  const db::Value& v = r[col];
  if (v.is_null()) return std::nullopt;
  return v.as_text();
}

// NULL gives nullopt, so a missing target rate stays distinct from a stored rate of 0.
calc::OptReal opt_real(const db::Row& r, std::string_view col) {
  const db::Value& v = r[col];
  if (v.is_null()) return std::nullopt;
  return v.as_double();
}

}  // namespace app::services::taxes
