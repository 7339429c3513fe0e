/*
 * Builds the route table. Field factories and rvalue-qualified setters describe request fields,
 * and the verb shorthands append routes in the order they are declared. match walks that order and
 * takes the first route whose pattern and method both fit. match_pattern fills the path parameters
 * that validation and handlers later read. A pattern that fits under another method only sets
 * path_known, so the caller can tell an unknown path from a method the path does not serve. HEAD
 * is looked up as GET.
 */
#include "app/http/router.h"

#include "app/core/strings.h"

namespace app::http {

namespace {
Field make(std::string name, Loc loc, FieldType type) {
  Field f;
  f.name = std::move(name);
  f.loc = loc;
  f.type = type;
  // Path fields start out required. Fields in other locations stay optional until required() or
  // nullable() is chained.
  if (loc == Loc::Path) f.is_required = true;
  return f;
}
}  // namespace

Field Field::body(std::string n, FieldType t) { return make(std::move(n), Loc::Body, t); }
Field Field::query(std::string n, FieldType t) { return make(std::move(n), Loc::Query, t); }
Field Field::path(std::string n, FieldType t) { return make(std::move(n), Loc::Path, t); }
Field Field::header(std::string n, FieldType t) { return make(std::move(n), Loc::Header, t); }
Field Field::form(std::string n, FieldType t) { return make(std::move(n), Loc::Form, t); }
// A member or element description: it has no name, and Body only fills the location slot.
Field Field::of(FieldType t) { return make("", Loc::Body, t); }

// The modifiers are rvalue-qualified so they chain on the temporary a factory returns. Each one
// moves the field out, so a named Field needs std::move before a modifier applies.
Field Field::required() && {
  is_required = true;
  is_nullable = false;
  return std::move(*this);
}
// required() and nullable() both make the field required and differ only in whether an explicit
// null passes. Whichever is called last wins.
Field Field::nullable() && {
  is_required = true;
  is_nullable = true;
  return std::move(*this);
}
Field Field::ge(double v) && { ge_ = v; return std::move(*this); }
Field Field::le(double v) && { le_ = v; return std::move(*this); }
Field Field::gt(double v) && { gt_ = v; return std::move(*this); }
Field Field::lt(double v) && { lt_ = v; return std::move(*this); }
Field Field::min_length(size_t n) && { min_len_ = n; return std::move(*this); }
Field Field::max_length(size_t n) && { max_len_ = n; return std::move(*this); }
Field Field::one_of(std::vector<std::string> v) && { choices_ = std::move(v); return std::move(*this); }
Field Field::with_default(Json v) && { default_value = std::move(v); return std::move(*this); }
Field Field::with_fields(std::vector<Field> m) && { fields_ = std::move(m); return std::move(*this); }
// The element is held through shared_ptr because a Field cannot contain a Field by value. Copies
// of the parent share one element description.
Field Field::items(Field e) && { item_ = std::make_shared<Field>(std::move(e)); return std::move(*this); }

Access anonymous() { return Access{}; }
Access signed_in() { return Access{Access::Kind::SignedIn, "", ""}; }
Access permission(std::string module, std::string action) {
  return Access{Access::Kind::Permission, std::move(module), std::move(action)};
}

// True when the route asks for a JSON body outright or declares at least one Body field. Query,
// path, header or form fields alone do not count.
bool Route::expects_json_body() const {
  if (json_body) return true;
  for (const auto& f : fields)
    if (f.loc == Loc::Body) return true;
  return false;
}

void Router::add(Route route) { routes_.push_back(std::move(route)); }

// Each shorthand returns a reference into routes_. The next push_back may reallocate the vector,
// which is why the reference stays usable only until the next route is added.
#define ROUTER_SHORTHAND(fn, verb)                                                               \
  Route& Router::fn(std::string pattern, Access access, Handler h, std::vector<Field> fields) { \
    Route r;                                                                                     \
    r.method = verb;                                                                             \
    r.pattern = std::move(pattern);                                                              \
    r.access = std::move(access);                                                                \
    r.handler = std::move(h);                                                                    \
    r.fields = std::move(fields);                                                                \
    add(std::move(r));                                                                           \
    return routes_.back();                                                                       \
  }
ROUTER_SHORTHAND(get, "GET")
ROUTER_SHORTHAND(post, "POST")
ROUTER_SHORTHAND(put, "PUT")
ROUTER_SHORTHAND(patch, "PATCH")
ROUTER_SHORTHAND(del, "DELETE")
#undef ROUTER_SHORTHAND

bool match_pattern(const std::string& pattern, const std::string& path, std::map<std::string, std::string>& params) {
  // pi walks the pattern and si walks the path in step. Literal characters must match one for one.
  size_t pi = 0, si = 0;
  params.clear();
  while (pi < pattern.size()) {
    if (pattern[pi] == '{') {
      size_t close = pattern.find('}', pi);
      std::string spec = pattern.substr(pi + 1, close - pi - 1);
      bool rest = false;
      // A ":path" suffix marks a rest parameter. Any other suffix after the colon is dropped, and
      // the placeholder then matches a single segment.
      if (auto colon = spec.find(':'); colon != std::string::npos) {
        rest = spec.substr(colon + 1) == "path";
        spec = spec.substr(0, colon);
      }
      if (rest) {
        // A rest parameter must be the pattern's last token and must take at least one character.
        // For "/files/{p:path}", "/files/a/b" gives p = "a/b", while "/files/" fails.
        if (close + 1 != pattern.size()) return false;
        if (si >= path.size()) return false;
        params[spec] = path.substr(si);
        return true;
      }
      // An ordinary placeholder takes everything up to the next "/". "/users/{id}/x" against
      // "/users/42/x" gives id = "42", while an empty segment such as "/users//x" fails.
      size_t end = path.find('/', si);
      if (end == std::string::npos) end = path.size();
      if (end == si) return false;
      params[spec] = path.substr(si, end - si);
      si = end;
      pi = close + 1;
    } else {
      if (si >= path.size() || path[si] != pattern[pi]) return false;
      ++si;
      ++pi;
    }
  }
  // The whole pattern was consumed, so any leftover path means no match: "/users/{id}" does not
  // match "/users/42/x".
  return si == path.size();
}

Router::Match Router::match(const std::string& method, const std::string& path) const {
  Match m;
  // A HEAD request is served by the GET route of the same path.
  std::string verb = method == "HEAD" ? "GET" : method;
  std::map<std::string, std::string> params;
  // Routes are tried in the order they were added, so an earlier route shadows a later one with an
  // overlapping pattern and the same method.
  for (const auto& r : routes_) {
    if (!match_pattern(r.pattern, path, params)) continue;
    if (r.method == verb) {
      m.route = &r;
      m.params = params;
      return m;
    }
    // The pattern fits but the method differs. This is remembered so the caller can tell it apart
    // from an unknown path if no later route fits both.
    m.path_known = true;
  }
  return m;
}

}  // namespace app::http
