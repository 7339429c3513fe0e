/*
 * Filters, orders, totals and pages a list's rows for page_list, reading each row only through the
 * keys a ListShape names. A row is kept when row_matches finds it meets every filter that is set.
 * sort_rows then orders the kept rows, add_totals sums their money over stored rows only, and a
 * window of offset and limit is cut from them. The shape getters return function-local statics, so
 * each shape is built once and the references they hand out stay valid for the whole run.
 */
#include "app/services/records/list_query.h"

#include <algorithm>
#include <numeric>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/calc/money.h"

namespace app::services::records {

namespace {

using Keys = std::vector<std::string>;

// A row's list day: the first ten characters of its date text ("" without one).
std::string day_of(const Json& row, const std::string& key) {
  // A row without the key, or with a non-string value, has no day; a text shorter than ten
  // characters is kept whole.
  const Json& v = row.contains(key) ? row[key] : Json();
  return v.is_string() ? v.get<std::string>().substr(0, 10) : std::string();
}

// The value at `key`, where "a.b" names member b of object a; null when absent.
const Json& value_at(const Json& row, const std::string& key) {
  // Missing paths return a reference to this, so it must outlive the call, which a function-local
  // static does.
  static const Json none;
  const size_t dot = key.find('.');
  // Only the first dot splits; the rest of the key recurses, so "a.b.c" walks two objects deep. A
  // missing or non-object outer value yields null instead of throwing.
  if (dot == std::string::npos) return row.contains(key) ? row[key] : none;
  const Json& outer = value_at(row, key.substr(0, dot));
  return outer.is_object() ? value_at(outer, key.substr(dot + 1)) : none;
}

// Only integer values count: an id stored as text or as a float never equals the wanted id.
bool any_key_is(const Json& row, const Keys& keys, int64_t wanted) {
  for (const auto& k : keys) {
    const Json& v = value_at(row, k);
    if (v.is_number_integer() && v.get<int64_t>() == wanted) return true;
  }
  return false;
}

// `needle` arrives already trimmed and lowered by page_list. Keys are read flat here, not through
// value_at, so a dotted text key never matches.
bool text_matches(const Json& row, const Keys& keys, const std::string& needle) {
  for (const auto& k : keys)
    if (row.contains(k) && row[k].is_string() && to_lower(row[k].get<std::string>()).find(needle) != std::string::npos)
      return true;
  return false;
}

bool row_matches(const Json& row, const ListQuery& q, const ListShape& s, const std::string& needle) {
  // Days are compared as text, which orders them as dates only because both sides are YYYY-MM-DD.
  // Once either bound is set, a row with no day is dropped.
  if (q.date_from || q.date_to) {
    const std::string day = day_of(row, s.date);
    if (day.empty() || (q.date_from && day < *q.date_from) || (q.date_to && day > *q.date_to)) return false;
  }
  if (q.unit_id && !any_key_is(row, s.unit_keys, *q.unit_id)) return false;
  if (q.contract_id && !any_key_is(row, s.contract_keys, *q.contract_id)) return false;
  // Every pair must match, and a missing or non-string value fails its pair; an empty map lets
  // every row through.
  for (const auto& [key, value] : q.equals) {
    const Json& v = row.contains(key) ? row[key] : Json();
    if (!v.is_string() || v.get<std::string>() != value) return false;
  }
  return needle.empty() || text_matches(row, s.text_keys, needle);
}

// The value a sort column reads; null for a row without one (drafts have
// text ids), which is ordered after every row that has one.
Json sort_value(const Json& row, const std::string& column, const ListShape& s) {
  if (column == "record_date") {
    const std::string day = row.contains(s.date) && row[s.date].is_string() ? row[s.date].get<std::string>() : "";
    return day.empty() ? Json() : Json(day);
  }
  // Any column other than record_date and amount reads the id key.
  const std::string& key = column == "amount" ? s.amount : s.id;
  const Json& v = row.contains(key) ? row[key] : Json();
  return v.is_number() ? v : Json();
}

int compare_values(const Json& a, const Json& b) {
  // Both values come from the same column and so are of one kind: texts compare byte by byte,
  // numbers as doubles.
  if (a.is_string()) return a.get<std::string>().compare(b.get<std::string>());
  const double x = a.get<double>(), y = b.get<double>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Ordered by the column in the asked direction, ties by id in the same
// direction, remaining ties in the list's own order; rows without a value last.
void sort_rows(std::vector<Json>& rows, const ListQuery& q, const ListShape& s) {
  if (q.sort.empty()) return;
  const int sign = q.descending ? -1 : 1;
  auto cmp_on = [&](const Json& a, const Json& b, const std::string& column) {
    const Json x = sort_value(a, column, s), y = sort_value(b, column, s);
    // The null check comes before the sign is applied, so rows without a value stay last in both
    // directions.
    if (x.is_null() || y.is_null()) return x.is_null() == y.is_null() ? 0 : (x.is_null() ? 1 : -1);
    return sign * compare_values(x, y);
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
    int c = cmp_on(a, b, q.sort);
    // Example: descending by amount, with amounts 5 (id 2), 5 (id 7) and none, gives id 7, then id
    // 2, then the row without an amount. When the sort column is already record_id there is no
    // second key, and stable_sort keeps the list's order for ties.
    if (c == 0 && q.sort != "record_id") c = cmp_on(a, b, "record_id");
    return c < 0;
  });
}

calc::Decimal money_of(const Json& v) {
  // Anything that is not a number, including null or a text amount, adds zero.
  return v.is_number() ? calc::to_decimal(calc::Scalar::from_json(v)) : calc::Decimal(0);
}

double rounded(const calc::Decimal& d) { return calc::money_to_float(calc::Scalar(d)); }

// Totals count stored rows only: a request waiting for confirmation (its id
// is a text) is shown in place but adds nothing.
bool is_stored(const Json& row, const ListShape& s) { return value_at(row, s.id).is_number_integer(); }

void add_totals(ListPage& page, const std::vector<Json>& rows, const ListShape& s) {
  // Each money key gets an entry even when nothing adds to it, so an empty page still reports a
  // total for it.
  for (const auto& key : s.money_keys) {
    calc::Decimal sum(0);
    for (const auto& r : rows)
      if (is_stored(r, s) && r.contains(key)) sum = sum + money_of(r[key]);
    page.sums[key] = rounded(sum);
  }
  if (s.group_key.empty()) return;
  std::vector<std::pair<std::string, calc::Decimal>> groups;
  for (const auto& r : rows) {
    if (!is_stored(r, s)) continue;
    // A missing, non-string or empty label falls under "未分类". A group adds the shape's amount key,
    // not its money keys.
    std::string label = r.contains(s.group_key) && r[s.group_key].is_string() ? r[s.group_key].get<std::string>() : "";
    if (label.empty()) label = "未分类";
    // Linear search keeps the groups in the order their labels first appear among the sorted rows.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == label; });
    if (it == groups.end()) it = groups.insert(groups.end(), {label, calc::Decimal(0)});
    it->second = it->second + money_of(r.contains(s.amount) ? r[s.amount] : Json());
  }
  for (const auto& [label, sum] : groups) page.groups.push_back({{"label", label}, {"amount", rounded(sum)}});
}

}  // namespace

// `rows` is taken by value so that matching rows can be moved out instead of copied.
ListPage page_list(Json rows, const ListQuery& query, const ListShape& shape) {
  const std::string needle = to_lower(trim(query.text));
  std::vector<Json> kept;
  for (auto& row : rows)
    if (row_matches(row, query, shape, needle)) kept.push_back(std::move(row));
  sort_rows(kept, query, shape);
  ListPage page;
  // The count and the totals are taken before the window is cut, so they cover every match.
  page.total = kept.size();
  add_totals(page, kept, shape);
  // A negative offset counts as 0, and an offset past the end leaves the page empty. Example: 12
  // matches, offset 10, limit 5 give from 10 and to min(12, 15) = 12, so two rows are answered.
  const size_t from = std::min(kept.size(), static_cast<size_t>(std::max<int64_t>(query.offset, 0)));
  const size_t to = query.limit ? std::min(kept.size(), from + static_cast<size_t>(*query.limit)) : kept.size();
  for (size_t i = from; i < to; ++i) page.rows.push_back(std::move(kept[i]));
  return page;
}

const ListShape& business_record_list_shape() {
  static const ListShape shape{
      "record_date",
      "amount",
      "record_id",
      {"unit_id"},
      {"downstream_contract_id"},
      {"unit_name", "summary", "contract_no", "contract_name", "invoice_no", "business_category", "payment_purpose",
       "contract_external_doc_no", "transfer_account_name", "external_doc_no", "voucher_no", "remark"},
      {"record_type", "direction"},
      {"amount", "stamp_tax_amount", "fee_amount", "final_settlement_amount"},
      ""};
  return shape;
}

// Upstream settlements have no contract key, while downstream ones filter on
// downstream_contract_id; both share one text list and key rows by "id".
const ListShape& settlement_list_shape(bool upstream) {
  static const Keys texts = {"owner_unit_name", "downstream_unit_name", "settlement_period", "settlement_node",
                             "contract_source", "external_doc_no", "confirmation_status", "evidence_note",
                             "business_category", "remark"};
  static const ListShape up{"settlement_date", "settlement_amount", "id", {}, {}, texts, {}, {"settlement_amount"}, ""};
  static const ListShape down{"settlement_date", "settlement_amount", "id", {}, {"downstream_contract_id"},
                              texts, {}, {"settlement_amount"}, ""};
  return upstream ? up : down;
}

const ListShape& business_section_list_shape() {
  // The contract filter reaches into the nested linked_contract object through value_at's dotted
  // path.
  static const ListShape shape{
      "record_date",
      "amount",
      "id",
      {"unit_id"},
      {"linked_contract.id"},
      {"unit_name", "external_doc_no", "contract_name", "business_category", "settlement_period", "settlement_type",
       "status", "remark"},
      {},
      {"effective_amount", "fee_amount", "tax_exclusive_amount", "tax_amount"},
      ""};
  return shape;
}

const ListShape& ledger_list_shape(const std::string& ledger_type) {
  // Every ledger shape adds "remark" to its texts, keys rows by "id", and has no unit, contract or
  // exact filters.
  auto shape = [](std::string date, std::string amount, Keys texts, Keys money, std::string group = "") {
    texts.push_back("remark");
    return ListShape{std::move(date), std::move(amount), "id", {}, {}, std::move(texts), {}, std::move(money),
                     std::move(group)};
  };
  // Built once, on the first call. Tax records are the only ledger that totals its amounts per
  // tax_type.
  static const std::map<std::string, ListShape> shapes = {
      {"tax-records",
       shape("tax_date", "amount", {"tax_type", "tax_category", "calc_description", "external_doc_no", "voucher_no",
                                    "source_note"},
             {"amount"}, "tax_type")},
      {"management-fees", shape("record_date", "actual_amount", {"node", "adjustment_reason"},
                                {"source_receipt_amount", "calculated_amount", "actual_amount"})},
      {"guarantees", shape("record_date", "amount", {"guarantee_type", "direction", "reason", "adjustment_reason"},
                           {"amount"})},
      {"partner-transactions",
       shape("trans_date", "amount", {"account_name", "content", "trans_type", "counterparty_name", "fund_purpose"},
             {"amount"})},
      {"penalties", shape("penalty_date", "proposed_amount", {"penalty_reason"}, {"proposed_amount"})},
      {"deductions", shape("record_date", "amount",
                           {"deduction_type", "reason", "counterparty_name", "offline_reference_no"}, {"amount"})},
      {"positive-adjustments",
       shape("registered_at", "amount", {"adjustment_type", "adjustment_reason", "offline_reference_no"}, {"amount"})},
  };
  const auto it = shapes.find(ledger_type);
  if (it == shapes.end()) throw ApiError(404, "台账类型不存在");
  return it->second;
}

}  // namespace app::services::records
