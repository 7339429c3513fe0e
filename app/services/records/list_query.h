#pragma once
// Narrowing, ordering and paging a built record list: one function for every
// long list (business records, settlements, ledgers). The rows are the list's
// own rows, unchanged; only which of them are answered, and in what order,
// depends on the query. Totals of the money columns are taken over every
// matching row, not only the answered page.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace app::services::records {

// The columns a list may be sorted by, the same names on every list; each
// list says which of its keys they mean.
inline const std::vector<std::string> LIST_SORT_COLUMNS = {"record_date", "amount", "record_id"};
inline constexpr int64_t LIST_PAGE_LIMIT = 500;

struct ListQuery {
  std::optional<std::string> date_from, date_to;  // YYYY-MM-DD, both ends included
  std::optional<int64_t> unit_id, contract_id;
  std::string text;                               // plain substring, any letter case
  std::map<std::string, std::string> equals;      // key -> exact value (record_type, direction)
  std::string sort;                               // one of LIST_SORT_COLUMNS, or "" for the list's own order
  bool descending = false;
  std::optional<int64_t> limit;                   // 1..LIST_PAGE_LIMIT, none for every row
  int64_t offset = 0;
};

// Which keys of a list's rows the query reads.
struct ListShape {
  std::string date;                        // the row's list date (a timestamp counts by its day)
  std::string amount;                      // sort "amount"
  std::string id;                          // sort "record_id" and ties
  std::vector<std::string> unit_keys;      // unit_id matches any of them (none: no unit filter)
  std::vector<std::string> contract_keys;  // contract_id matches any of them ("a.b": member b of a)
  std::vector<std::string> text_keys;      // q is looked for in these texts
  std::vector<std::string> equal_keys;     // keys the list may be narrowed on exactly
  std::vector<std::string> money_keys;     // summed over the matching rows
  std::string group_key;                   // amount totals per value of this key ("" none)
};

struct ListPage {
  Json rows = Json::array();     // the answered page
  size_t total = 0;              // every matching row
  Json sums = Json::object();    // money key -> total over the matching stored rows
  Json groups = Json::array();   // [{label, amount}] per group value, in the order first met
};

ListPage page_list(Json rows, const ListQuery& query, const ListShape& shape);

const ListShape& business_record_list_shape();
const ListShape& settlement_list_shape(bool upstream);
// The rows of a business section view (drafts of waiting requests have text
// ids and count in no total).
const ListShape& business_section_list_shape();
// Unknown ledger types: 404 "台账类型不存在".
const ListShape& ledger_list_shape(const std::string& ledger_type);

}  // namespace app::services::records
