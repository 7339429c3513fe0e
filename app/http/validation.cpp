// Declared-field validation producing the 422 error list.
//
// Coercion policy (fixed here, once): integer fields take JSON integers,
// floats without a fraction and plain integer texts (an optional "-" and
// digits, nothing else: " 1" and "1\0" are not 1); number fields take finite
// JSON numbers and plain decimal texts (no hexadecimal or exponent), each
// below MAX_AMOUNT_MAGNITUDE in magnitude; boolean fields take true/false,
// 0/1 and the usual yes/no words; string fields take only strings, at most
// their declared length or MAX_TEXT_LENGTH; date fields take "YYYY-MM-DD"
// texts naming a real day. Path, query and header values arrive as text and
// are coerced by the same rules.
#include <cmath>
#include <cstdlib>

#include "app/core/numbers.h"
#include "app/core/strings.h"
#include "app/http/router.h"

namespace app::http {

namespace {

// Form fields are reported under "body", and so is any location outside the listed cases.
Json loc_root(Loc loc) {
  switch (loc) {
    case Loc::Body: return "body";
    case Loc::Query: return "query";
    case Loc::Path: return "path";
    case Loc::Header: return "header";
    case Loc::Form: return "body";
  }
  return "body";
}

// Renders a bound for messages and ctx. A whole value below 9e15 in magnitude becomes a JSON
// integer, so a bound of 10.0 prints as 10, while 2.5 stays 2.5.
Json number_json(double v) {
  if (std::floor(v) == v && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

// Collects errors in the order they are found. Each entry has type, loc, msg and input, plus ctx
// only when one is passed. validate_request returns list, and an empty list means the request
// passed.
struct Errors {
  Json list = Json::array();
  void add(const std::string& type, const Json& loc, const std::string& msg, const Json& input,
           const Json& ctx = nullptr) {
    Json e = Json::object();
    e["type"] = type;
    e["loc"] = loc;
    e["msg"] = msg;
    e["input"] = input;
    if (!ctx.is_null()) e["ctx"] = ctx;
    list.push_back(std::move(e));
  }
};

// Trims the text before parsing, so a query value with surrounding spaces still counts. An empty
// result means the caller adds float_parsing.
std::optional<double> parse_number_text(const std::string& raw) { return parse_decimal_text(trim(raw)); }

// Integers that a double holds exactly and int64_t can take.
constexpr double MAX_EXACT_INTEGER = 9007199254740992.0;  // 2^53

// Measures s with utf8_length against max_len. A limit of 1 gets the singular "character", and ctx
// carries the limit as max_length.
void check_text_length(size_t max_len, const std::string& s, const Json& loc, const Json& input, Errors& errs) {
  if (utf8_length(s) > max_len)
    errs.add("string_too_long", loc,
             "String should have at most " + std::to_string(max_len) + (max_len == 1 ? " character" : " characters"),
             input, Json{{"max_length", max_len}});
}

// Every text of an undeclared part of a body stays within MAX_TEXT_LENGTH.
void check_free_texts(const Json& value, const Json& loc, Errors& errs) {
  // The input is reported as "<text>" rather than the text itself, so an oversized value is not
  // copied into the error list.
  if (value.is_string()) {
    check_text_length(MAX_TEXT_LENGTH, value.get_ref<const std::string&>(), loc, Json("<text>"), errs);
  } else if (value.is_object()) {
    // Each key or index is appended to a copy of loc, so a long text at body.notes.items[2] is
    // reported at ["body","notes","items",2]. Numbers, booleans and null add nothing.
    for (auto it = value.begin(); it != value.end(); ++it) {
      Json l = loc;
      l.push_back(it.key());
      check_free_texts(it.value(), l, errs);
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      Json l = loc;
      l.push_back(i);
      check_free_texts(value[i], l, errs);
    }
  }
}

// Trims and lower-cases first, so " YES " is true and "Off" is false. Any other text, the empty
// one included, yields no value, and the caller then adds bool_parsing.
std::optional<bool> parse_bool_text(const std::string& raw) {
  std::string t = to_lower(trim(raw));
  if (t == "1" || t == "true" || t == "t" || t == "yes" || t == "y" || t == "on") return true;
  if (t == "0" || t == "false" || t == "f" || t == "no" || t == "n" || t == "off") return false;
  return std::nullopt;
}

// Reports at most one bound: the first to fail, in the order ge, gt, le, lt. With ge 0 and le 100,
// the value -5 gets only greater_than_equal.
void check_bounds(const Field& f, double v, const Json& loc, const Json& input, Errors& errs) {
  if (f.ge_ && !(v >= *f.ge_))
    errs.add("greater_than_equal", loc, "Input should be greater than or equal to " + number_json(*f.ge_).dump(), input,
             Json{{"ge", number_json(*f.ge_)}});
  else if (f.gt_ && !(v > *f.gt_))
    errs.add("greater_than", loc, "Input should be greater than " + number_json(*f.gt_).dump(), input,
             Json{{"gt", number_json(*f.gt_)}});
  else if (f.le_ && !(v <= *f.le_))
    errs.add("less_than_equal", loc, "Input should be less than or equal to " + number_json(*f.le_).dump(), input,
             Json{{"le", number_json(*f.le_)}});
  else if (f.lt_ && !(v < *f.lt_))
    errs.add("less_than", loc, "Input should be less than " + number_json(*f.lt_).dump(), input,
             Json{{"lt", number_json(*f.lt_)}});
}

// Validates one present value; returns the coerced value (or the input when
// it failed, with an error added).
Json validate_value(const Field& f, const Json& value, const Json& loc, Errors& errs) {
  // A null is never coerced. For a nullable field it passes as is; otherwise it gets the type
  // error of the field's type. Either way it is returned unchanged.
  if (value.is_null()) {
    if (!f.is_nullable) {
      // A null where a value is required: the type error of the field type.
      switch (f.type) {
        case FieldType::String:
        case FieldType::Date: errs.add("string_type", loc, "Input should be a valid string", value); break;
        case FieldType::Integer: errs.add("int_type", loc, "Input should be a valid integer", value); break;
        case FieldType::Number: errs.add("float_type", loc, "Input should be a valid number", value); break;
        case FieldType::Boolean: errs.add("bool_type", loc, "Input should be a valid boolean", value); break;
        case FieldType::Object: errs.add("dict_type", loc, "Input should be a valid dictionary", value); break;
        case FieldType::Array: errs.add("list_type", loc, "Input should be a valid list", value); break;
        default: break;
      }
    }
    return value;
  }
  switch (f.type) {
    // An Any value is kept as it came, but every text inside it is still held to MAX_TEXT_LENGTH.
    case FieldType::Any:
      check_free_texts(value, loc, errs);
      return value;
    case FieldType::File:
      // A File value is not inspected; for a form field it is the uploaded file's name.
      return value;
    case FieldType::String: {
      if (!value.is_string()) {
        errs.add("string_type", loc, "Input should be a valid string", value);
        return value;
      }
      const std::string& s = value.get_ref<const std::string&>();
      size_t n = utf8_length(s);
      // The checks form one chain: too short, then too long, then choices. A string therefore gets
      // at most one error, and a text over the limit is never compared with the choices.
      if (f.min_len_ && n < *f.min_len_) {
        errs.add("string_too_short", loc,
                 "String should have at least " + std::to_string(*f.min_len_) +
                     (*f.min_len_ == 1 ? " character" : " characters"),
                 value, Json{{"min_length", *f.min_len_}});
      } else if (n > f.max_len_.value_or(MAX_TEXT_LENGTH)) {
        // The echoed input is "<text>" only when the text exceeds MAX_TEXT_LENGTH itself. A text
        // over a smaller declared limit is echoed in full.
        check_text_length(f.max_len_.value_or(MAX_TEXT_LENGTH), s, loc,
                          n > MAX_TEXT_LENGTH ? Json("<text>") : value, errs);
      } else if (!f.choices_.empty()) {
        bool ok = false;
        for (const auto& c : f.choices_) ok = ok || c == s;
        if (!ok) {
          std::string expected;
          // Joins the choices for the message: a, b and c give 'a', 'b' or 'c', and a single
          // choice gives just 'a'.
          for (size_t i = 0; i < f.choices_.size(); ++i) {
            if (i) expected += (i + 1 == f.choices_.size()) ? " or " : ", ";
            expected += "'" + f.choices_[i] + "'";
          }
          errs.add("literal_error", loc, "Input should be " + expected, value, Json{{"expected", expected}});
        }
      }
      return value;
    }
    case FieldType::Integer: {
      std::optional<int64_t> v;
      // An integer too large for int64_t arrives as unsigned and is refused here, before it would
      // be read as int64_t below.
      if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) {
        errs.add("int_parsing_size", loc, "Unable to parse input string as an integer, exceeded maximum size", value);
        return value;
      } else if (value.is_number_integer()) {
        v = value.get<int64_t>();
      } else if (value.is_number_float()) {
        double d = value.get<double>();
        // A float is taken only when it is whole, finite and at most 2^53 in magnitude: 3.0
        // becomes 3, while 3.5 and 1e300 get int_from_float. NaN already fails the floor test;
        // infinity passes it, hence the isfinite check.
        if (std::floor(d) != d || !std::isfinite(d) || std::fabs(d) > MAX_EXACT_INTEGER) {
          errs.add("int_from_float", loc, "Input should be a valid integer, got a number with a fractional part",
                   value);
          return value;
        }
        v = static_cast<int64_t>(d);
      } else if (value.is_string()) {
        // No value from parse_integer_text means int_parsing, and the text itself is returned.
        v = parse_integer_text(value.get<std::string>());
        if (!v) {
          errs.add("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer", value);
          return value;
        }
      } else if (value.is_boolean()) {
        v = value.get<bool>() ? 1 : 0;
      } else {
        errs.add("int_type", loc, "Input should be a valid integer", value);
        return value;
      }
      check_bounds(f, static_cast<double>(*v), loc, value, errs);
      // The coerced integer is returned even when a bound failed, so the text "42" from a query
      // reaches the handler as 42.
      return *v;
    }
    case FieldType::Number: {
      std::optional<double> v;
      if (value.is_number()) {
        v = value.get<double>();
      } else if (value.is_string()) {
        v = parse_number_text(value.get<std::string>());
        if (!v) {
          errs.add("float_parsing", loc, "Input should be a valid number, unable to parse string as a number", value);
          return value;
        }
      } else if (value.is_boolean()) {
        v = value.get<bool>() ? 1.0 : 0.0;
      } else {
        errs.add("float_type", loc, "Input should be a valid number", value);
        return value;
      }
      // A value outside the amount range stops here without bound checks, so it gets just this one
      // error.
      if (!within_amount_range(*v)) {
        errs.add("number_out_of_range", loc, "Input should be a finite number below 1e13 in magnitude", value,
                 Json{{"max_magnitude", MAX_AMOUNT_MAGNITUDE}});
        return value;
      }
      check_bounds(f, *v, loc, value, errs);
      // A JSON integer keeps its integer form. Floats, texts and booleans come back as doubles, so
      // 12 stays 12 but "12" becomes 12.0.
      if (value.is_number_integer()) return value;
      return *v;
    }
    case FieldType::Date: {
      if (!value.is_string()) {
        errs.add("string_type", loc, "Input should be a valid string", value);
        return value;
      }
      const std::string& s = value.get_ref<const std::string&>();
      // A blank date is left to the service, which names it missing.
      if (!trim_unicode(s).empty() && !is_calendar_date(s))
        errs.add("date_parsing", loc, "Input should be a valid date in the format YYYY-MM-DD", value);
      return value;
    }
    case FieldType::Boolean: {
      if (value.is_boolean()) return value;
      // Only the integers 0 and 1 count; 2, or the float 1.0, falls through to bool_type.
      if (value.is_number_integer()) {
        int64_t i = value.get<int64_t>();
        if (i == 0 || i == 1) return i == 1;
      }
      if (value.is_string()) {
        if (auto b = parse_bool_text(value.get<std::string>())) return *b;
        errs.add("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", value);
        return value;
      }
      errs.add("bool_type", loc, "Input should be a valid boolean", value);
      return value;
    }
    case FieldType::Object: {
      if (!value.is_object()) {
        errs.add("dict_type", loc, "Input should be a valid dictionary", value);
        return value;
      }
      // Starts from a copy, so undeclared keys pass through unchanged. Declared members that are
      // present are then replaced with their coerced values.
      Json out = value;
      // First pass: undeclared keys get only the text-length check, each under its own key in loc.
      for (auto it = value.begin(); it != value.end(); ++it) {
        bool declared = false;
        for (const auto& m : f.fields_) declared = declared || m.name == it.key();
        Json mloc = loc;
        mloc.push_back(it.key());
        if (!declared) check_free_texts(it.value(), mloc, errs);
      }
      // Second pass, in declared order, so member errors follow the declaration. A missing
      // required member reports the whole enclosing object as input. An absent optional member
      // stays absent, with no default filled in.
      for (const auto& m : f.fields_) {
        Json mloc = loc;
        mloc.push_back(m.name);
        auto it = value.find(m.name);
        if (it == value.end()) {
          if (m.is_required) errs.add("missing", mloc, "Field required", value);
          continue;
        }
        out[m.name] = validate_value(m, *it, mloc, errs);
      }
      return out;
    }
    case FieldType::Array: {
      if (!value.is_array()) {
        errs.add("list_type", loc, "Input should be a valid list", value);
        return value;
      }
      // The length errors do not stop the items from being validated below.
      if (f.min_len_ && value.size() < *f.min_len_)
        errs.add("too_short", loc, "List should have at least " + std::to_string(*f.min_len_) + " items", value,
                 Json{{"field_type", "List"}, {"min_length", *f.min_len_}, {"actual_length", value.size()}});
      if (f.max_len_ && value.size() > *f.max_len_)
        errs.add("too_long", loc, "List should have at most " + std::to_string(*f.max_len_) + " items", value,
                 Json{{"field_type", "List"}, {"max_length", *f.max_len_}, {"actual_length", value.size()}});
      // Without an item type the list is kept as is, with only its texts length-checked.
      if (!f.item_) {
        check_free_texts(value, loc, errs);
        return value;
      }
      Json out = Json::array();
      // Each item is checked at loc plus its index. A failed item keeps its input in out, so out
      // always has the same length as value.
      for (size_t i = 0; i < value.size(); ++i) {
        Json iloc = loc;
        iloc.push_back(i);
        out.push_back(validate_value(*f.item_, value[i], iloc, errs));
      }
      return out;
    }
  }
  return value;
}

// Looks only at the media type before any ";", trimmed and lower-cased. "Application/JSON;
// charset=utf-8" and "application/problem+json" pass; "text/json" and an absent header do not.
bool is_json_content_type(const std::optional<std::string>& ct) {
  if (!ct) return false;
  std::string t = to_lower(trim(split(*ct, ';')[0]));
  return t == "application/json" || (starts_with(t, "application/") && ends_with(t, "+json"));
}

}  // namespace

// Rebuilds req.args from nothing and fills it from path, query, header and form fields. It then
// fills req.json from the body and returns every error found; an empty list means the request
// passed.
Json validate_request(const Route& route, Request& req) {
  Errors errs;
  req.args = Json::object();

  // Path, query, header and form fields.
  for (const auto& f : route.fields) {
    if (f.loc == Loc::Body) continue;
    Json loc = Json::array({loc_root(f.loc), f.name});
    std::optional<Json> raw;
    if (f.loc == Loc::Path) {
      auto it = req.path_params.find(f.name);
      if (it != req.path_params.end()) raw = it->second;
    } else if (f.loc == Loc::Query) {
      // An array query field gathers each repetition: ?tag=a&tag=b gives ["a","b"]. With no
      // occurrence the field counts as absent, not as an empty list.
      if (f.type == FieldType::Array) {
        Json arr = Json::array();
        auto range = req.query.equal_range(f.name);
        for (auto it = range.first; it != range.second; ++it) arr.push_back(it->second);
        if (!arr.empty()) raw = arr;
      } else if (auto v = req.query_value(f.name)) {
        raw = *v;
      }
    } else if (f.loc == Loc::Header) {
      if (auto v = req.header(f.name)) raw = *v;
    } else if (f.loc == Loc::Form) {
      if (f.type == FieldType::File) {
        // A file field's raw value is the uploaded file's name from req.files; form text under the
        // same name is not looked at.
        if (req.files.count(f.name)) raw = req.files.at(f.name).filename;
      } else if (auto it = req.form.find(f.name); it != req.form.end()) {
        raw = it->second;
      }
    }
    // An absent field is an error only when required. Otherwise default_value is stored as is,
    // without validation.
    if (!raw) {
      if (f.is_required)
        errs.add("missing", loc, "Field required", nullptr);
      else
        req.args[f.name] = f.default_value;
      continue;
    }
    // Values here are coerced by the same rules as body values, so "7" for an integer field is
    // stored as 7.
    req.args[f.name] = validate_value(f, *raw, loc, errs);
  }
  // Undeclared path parameters are passed on as text, except identifiers
  // ("id", "..._id"), which are integers by the same rules as declared ones.
  for (const auto& [k, v] : req.path_params) {
    if (req.args.contains(k)) continue;
    // A bad identifier, such as "abc" for order_id, gets int_parsing at loc ["path","order_id"].
    if (k == "id" || ends_with(k, "_id"))
      req.args[k] = validate_value(Field::path(k, FieldType::Integer), v, Json::array({"path", k}), errs);
    else
      req.args[k] = v;
  }

  // The JSON body.
  if (route.expects_json_body()) {
    bool any_required = false;
    for (const auto& f : route.fields)
      if (f.loc == Loc::Body && f.is_required) any_required = true;
    // An empty body is an error only when some body field is required or the route sets json_body.
    // Otherwise it reads as {}, so optional fields are simply absent.
    if (req.body.empty()) {
      if (any_required || route.json_body) {
        errs.add("missing", Json::array({"body"}), "Field required", nullptr);
        // Body-level failures return at once. Errors already found in path, query, header and form
        // fields stay in the list.
        return errs.list;
      }
      req.json = Json::object();
    } else if (!is_json_content_type(req.header("Content-Type"))) {
      errs.add("model_attributes_type", Json::array({"body"}),
               "Input should be a valid dictionary or object to extract fields from", req.body);
      return errs.list;
    } else {
      JsonParse parse = parse_json(req.body);
      // Excess nesting is told apart from other parse failures; its input is an empty object, not
      // the body.
      if (parse.status == JsonParse::Status::TooDeep) {
        errs.add("json_too_deep", Json::array({"body"}),
                 "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", Json::object(),
                 Json{{"max_depth", MAX_JSON_DEPTH}});
        return errs.list;
      }
      if (!parse.ok()) {
        // Every other parse failure gets the same loc ["body",0] and message, wherever in the text
        // it failed.
        errs.add("json_invalid", Json::array({"body", 0}), "JSON decode error", Json::object(),
                 Json{{"error", "Expecting value"}});
        return errs.list;
      }
      Json parsed = std::move(parse.value);
      // A top-level array, string, number or null is refused; only an object has fields to
      // extract.
      if (!parsed.is_object()) {
        errs.add("model_attributes_type", Json::array({"body"}),
                 "Input should be a valid dictionary or object to extract fields from", parsed);
        return errs.list;
      }
      req.json = std::move(parsed);
    }
    for (auto it = req.json.begin(); it != req.json.end(); ++it) {
      bool declared = false;
      for (const auto& f : route.fields) declared = declared || (f.loc == Loc::Body && f.name == it.key());
      if (!declared) check_free_texts(it.value(), Json::array({"body", it.key()}), errs);
    }
    // Declared body fields are replaced in place in req.json with their coerced values. A missing
    // required one reports the whole body as input.
    for (const auto& f : route.fields) {
      if (f.loc != Loc::Body) continue;
      Json loc = Json::array({"body", f.name});
      auto it = req.json.find(f.name);
      if (it == req.json.end()) {
        if (f.is_required) errs.add("missing", loc, "Field required", req.json);
        continue;
      }
      req.json[f.name] = validate_value(f, *it, loc, errs);
    }
  }
  return errs.list;
}

}  // namespace app::http
