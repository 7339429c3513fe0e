#include "app/core/json.h"

#include <cmath>

namespace app {

namespace {

// Builds the document through nlohmann's own DOM builder, counting the depth
// on the way and stopping the parse at the first level too deep or at a
// number that is not finite.
class LimitedSax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  LimitedSax(Json& out, int max_depth) : dom_(out, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return std::isfinite(v) && dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    syntax_error_ = true;
    return false;
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool enter() {
    if (++depth_ > max_depth_) too_deep_ = true;
    return !too_deep_;
  }

  Dom dom_;
  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool syntax_error_ = false;
};

}  // namespace

JsonParse parse_json(std::string_view text, int max_depth) {
  JsonParse out;
  Json doc;
  LimitedSax sax(doc, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) {
    out.status = JsonParse::Status::Ok;
    out.value = std::move(doc);
  } else {
    out.status = sax.too_deep() ? JsonParse::Status::TooDeep : JsonParse::Status::Invalid;
  }
  return out;
}

}  // namespace app
