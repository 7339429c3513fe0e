/*
 * Declares the list query fields and builds the paged answer. Handlers always pass the full row
 * set. When no list argument is present it is returned untouched. Otherwise a ListQuery is read
 * from req.args and records::page_list picks the page, and the count and totals go into response
 * headers.
 */
#include "app/api/list_params.h"

namespace app::api {

using namespace http;
namespace records = services::records;

namespace {

// Arguments whose presence switches a list into paged mode, together with the shape's own
// equal_keys.
const char* const TEXT_KEYS[] = {"date_from", "date_to", "q", "sort", "order"};
const char* const NUMBER_KEYS[] = {"unit_id", "contract_id", "limit", "offset"};

std::string text_arg(const Request& req, const char* key) {
  // A missing or non-string argument reads as empty, so an empty q counts as not sent.
  const Json& v = req.args.contains(key) ? req.args[key] : Json();
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<int64_t> int_arg(const Request& req, const char* key) {
  const Json& v = req.args.contains(key) ? req.args[key] : Json();
  // Only JSON integers count; anything else reads as absent.
  return v.is_number_integer() ? std::optional<int64_t>(v.get<int64_t>()) : std::nullopt;
}

std::optional<std::string> date_arg(const Request& req, const char* key) {
  std::string v = text_arg(req, key);
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

records::ListQuery read_list_query(const Request& req, const records::ListShape& shape) {
  records::ListQuery q;
  q.date_from = date_arg(req, "date_from");
  q.date_to = date_arg(req, "date_to");
  q.unit_id = int_arg(req, "unit_id");
  q.contract_id = int_arg(req, "contract_id");
  q.text = text_arg(req, "q");
  // Exact filters come from the shape's equal_keys, and empty values are skipped.
  for (const auto& key : shape.equal_keys)
    if (std::string v = text_arg(req, key.c_str()); !v.empty()) q.equals[key] = v;
  q.sort = text_arg(req, "sort");
  // Any order other than "desc" sorts ascending.
  q.descending = text_arg(req, "order") == "desc";
  q.limit = int_arg(req, "limit");
  // offset defaults to 0, while limit stays unset when absent.
  q.offset = int_arg(req, "offset").value_or(0);
  return q;
}

bool any_list_arg(const Request& req, const records::ListShape& shape) {
  for (const char* k : TEXT_KEYS)
    if (!text_arg(req, k).empty()) return true;
  for (const char* k : NUMBER_KEYS)
    if (int_arg(req, k)) return true;
  for (const auto& k : shape.equal_keys)
    if (!text_arg(req, k.c_str()).empty()) return true;
  return false;
}

}  // namespace

std::vector<Field> list_query_fields(const ListFieldOptions& options) {
  // limit must lie between 1 and LIST_PAGE_LIMIT, and sort must name one of LIST_SORT_COLUMNS.
  std::vector<Field> f{Field::query("date_from", FieldType::Date),
                       Field::query("date_to", FieldType::Date),
                       Field::query("q", FieldType::String).max_length(200),
                       Field::query("sort", FieldType::String).one_of(records::LIST_SORT_COLUMNS),
                       Field::query("order", FieldType::String).one_of({"asc", "desc"}),
                       Field::query("limit", FieldType::Integer).ge(1).le(double(records::LIST_PAGE_LIMIT)),
                       Field::query("offset", FieldType::Integer).ge(0)};
  if (options.unit) f.push_back(Field::query("unit_id", FieldType::Integer));
  if (options.contract) f.push_back(Field::query("contract_id", FieldType::Integer));
  for (const auto& [name, values] : options.choices) f.push_back(Field::query(name, FieldType::String).one_of(values));
  return f;
}

std::vector<Field> with_list_fields(std::vector<Field> fields, const ListFieldOptions& options) {
  for (auto& f : list_query_fields(options)) fields.push_back(std::move(f));
  return fields;
}

Response list_response(const Request& req, Json rows, const records::ListShape& shape) {
  return view_list_response(req, std::move(rows), "", shape);
}

Response view_list_response(const Request& req, Json answer, const std::string& member,
                            const records::ListShape& shape) {
  // With no list argument the answer goes out as is, without the X-Total headers.
  if (!any_list_arg(req, shape)) return Response::json(answer);
  // An empty member means the answer itself is the list. Otherwise only that member is paged, and
  // the page replaces it in place.
  Json& list = member.empty() ? answer : answer[member];
  records::ListPage page = records::page_list(std::move(list), read_list_query(req, shape), shape);
  list = std::move(page.rows);
  Response res = Response::json(answer);
  res.set_header("X-Total-Count", std::to_string(page.total));
  // The arguments (-1, ' ', true) give compact JSON with non-ASCII escaped, keeping header values
  // ASCII.
  res.set_header("X-Total-Sums", page.sums.dump(-1, ' ', true));
  if (!shape.group_key.empty()) res.set_header("X-Total-Groups", page.groups.dump(-1, ' ', true));
  return res;
}

}  // namespace app::api
