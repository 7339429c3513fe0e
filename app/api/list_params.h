#pragma once
// The query fields of a long record list (filters, sort, page) and its
// answer: the rows as the list gives them when no list field is sent,
// otherwise the matching page with the count of every matching row in
// X-Total-Count and the totals of the money columns over every matching row
// in X-Total-Sums (and, for lists totalled per type, X-Total-Groups), each a
// JSON text in ASCII.
#include <vector>

#include "app/http/router.h"
#include "app/services/records/list_query.h"

namespace app::api {

struct ListFieldOptions {
  bool unit = false;      // unit_id
  bool contract = false;  // contract_id
  // Exact filters: query name and its allowed values.
  std::vector<std::pair<std::string, std::vector<std::string>>> choices;
};

std::vector<http::Field> list_query_fields(const ListFieldOptions& options);
// `fields` are the route's own fields; the list fields are appended.
std::vector<http::Field> with_list_fields(std::vector<http::Field> fields, const ListFieldOptions& options);
http::Response list_response(const http::Request& req, Json rows, const services::records::ListShape& shape);
// The same for an answer object whose `member` array is the list; the rest of
// the answer is left as it is.
http::Response view_list_response(const http::Request& req, Json answer, const std::string& member,
                                  const services::records::ListShape& shape);

}  // namespace app::api
