#pragma once
// The one route table. Each route declares its method, path pattern, access
// (anonymous, any signed-in person, or a module and action), and its request
// fields. The frame validates the declared fields before the handler runs and
// answers 422 listing every violated rule.
//
// Path patterns: literal segments, "{name}" for one segment and
// "{name:path}" for the rest of the path.
//
// Limits on what a client may send (each refused before the handler runs,
// nothing stored): a body above the route's `body_limit` answers 413 before
// it is read whole; JSON nested deeper than MAX_JSON_DEPTH, numbers that are
// not plain decimals or reach MAX_AMOUNT_MAGNITUDE, dates that are not real
// calendar days, and texts longer than their declared maximum (else
// MAX_TEXT_LENGTH) answer 422.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/http/request.h"

namespace app::http {

// Date: a "YYYY-MM-DD" text naming a real day (null and blank texts pass as
// absent).
enum class FieldType { String, Integer, Number, Boolean, Object, Array, Any, File, Date };

// Bodies of ordinary routes stay below this size; upload routes declare more.
inline constexpr size_t DEFAULT_BODY_LIMIT = size_t(2) << 20;
// The largest body any route may declare (a database file being restored).
inline constexpr size_t MAX_BODY_LIMIT = size_t(512) << 20;
// Texts without a declared maximum, anywhere in a body, stay below this many
// characters.
inline constexpr size_t MAX_TEXT_LENGTH = 20000;
enum class Loc { Body, Query, Path, Header, Form };

// One declared field. Built fluently:
//   Field::body("name", FieldType::String).required().min_length(1).max_length(100)
struct Field {
  std::string name;
  Loc loc = Loc::Body;
  FieldType type = FieldType::Any;
  bool is_required = false;
  bool is_nullable = true;  // an explicit null passes unless required() made it non-null
  std::optional<double> ge_, le_, gt_, lt_;
  std::optional<size_t> min_len_, max_len_;
  std::vector<std::string> choices_;  // allowed texts (String fields)
  Json default_value;                 // applied to absent path/query/header fields
  std::vector<Field> fields_;          // members of an Object field
  std::shared_ptr<Field> item_;        // element of an Array field

  static Field body(std::string name, FieldType type);
  static Field query(std::string name, FieldType type);
  static Field path(std::string name, FieldType type);
  static Field header(std::string name, FieldType type);
  static Field form(std::string name, FieldType type);
  // An element or member description (its location comes from the parent).
  static Field of(FieldType type);

  Field required() &&;
  Field nullable() &&;  // required but null allowed
  Field ge(double v) &&;
  Field le(double v) &&;
  Field gt(double v) &&;
  Field lt(double v) &&;
  Field min_length(size_t n) &&;
  Field max_length(size_t n) &&;
  Field one_of(std::vector<std::string> values) &&;
  Field with_default(Json v) &&;
  Field with_fields(std::vector<Field> members) &&;
  Field items(Field element) &&;
};

// Who may call a route. Permission routes name a module and an action code.
struct Access {
  enum class Kind { Anonymous, SignedIn, Permission };
  Kind kind = Kind::Anonymous;
  std::string module;
  std::string action;
};
Access anonymous();
Access signed_in();
Access permission(std::string module, std::string action);

using Handler = std::function<Response(Request&)>;

struct Route {
  std::string method;
  std::string pattern;
  Access access;
  std::vector<Field> fields;
  Handler handler;
  // A JSON object body is expected even without declared body fields.
  bool json_body = false;
  // The largest body accepted (bytes); larger ones answer 413 unread.
  size_t body_limit = DEFAULT_BODY_LIMIT;
  // The frame reads nothing of the body before the handler runs: the
  // handler takes it piece by piece through Request::read_body (an upload
  // too large to hold in memory). body_limit does not apply.
  bool streamed_body = false;
  std::string summary;  // short description (route listing and docs)

  bool expects_json_body() const;
};

class Router {
 public:
  void add(Route route);
  // Convenience forms. The returned route may be adjusted (body_limit,
  // summary) until the next route is added.
  Route& get(std::string pattern, Access access, Handler h, std::vector<Field> fields = {});
  Route& post(std::string pattern, Access access, Handler h, std::vector<Field> fields = {});
  Route& put(std::string pattern, Access access, Handler h, std::vector<Field> fields = {});
  Route& patch(std::string pattern, Access access, Handler h, std::vector<Field> fields = {});
  Route& del(std::string pattern, Access access, Handler h, std::vector<Field> fields = {});

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    bool path_known = false;  // some route serves the path with another method
  };
  Match match(const std::string& method, const std::string& path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

bool match_pattern(const std::string& pattern, const std::string& path, std::map<std::string, std::string>& params);

// Field validation. Returns the 422 error list (empty when valid) and fills
// req.json and req.args with the coerced values.
Json validate_request(const Route& route, Request& req);

}  // namespace app::http
