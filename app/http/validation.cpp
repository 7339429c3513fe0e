// Declared-field validation producing the 422 error list.
//
// Coercion policy (fixed here, once): integer fields take JSON integers,
// floats without a fraction and integer texts; number fields take JSON
// numbers and number texts; boolean fields take true/false, 0/1 and the usual
// yes/no words; string fields take only strings. Path, query and header
// values arrive as text and are coerced by the same rules.
#include <cmath>
#include <cstdlib>

#include "app/core/strings.h"
#include "app/http/router.h"

namespace app::http {

namespace {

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

Json number_json(double v) {
  if (std::floor(v) == v && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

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

std::optional<int64_t> parse_int_text(const std::string& raw) {
  std::string t = trim(raw);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

std::optional<double> parse_number_text(const std::string& raw) {
  std::string t = trim(raw);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool_text(const std::string& raw) {
  std::string t = to_lower(trim(raw));
  if (t == "1" || t == "true" || t == "t" || t == "yes" || t == "y" || t == "on") return true;
  if (t == "0" || t == "false" || t == "f" || t == "no" || t == "n" || t == "off") return false;
  return std::nullopt;
}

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
  if (value.is_null()) {
    if (!f.is_nullable) {
      // A null where a value is required: the type error of the field type.
      switch (f.type) {
        case FieldType::String: errs.add("string_type", loc, "Input should be a valid string", value); break;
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
    case FieldType::Any:
    case FieldType::File:
      return value;
    case FieldType::String: {
      if (!value.is_string()) {
        errs.add("string_type", loc, "Input should be a valid string", value);
        return value;
      }
      const std::string& s = value.get_ref<const std::string&>();
      size_t n = utf8_length(s);
      if (f.min_len_ && n < *f.min_len_) {
        errs.add("string_too_short", loc,
                 "String should have at least " + std::to_string(*f.min_len_) +
                     (*f.min_len_ == 1 ? " character" : " characters"),
                 value, Json{{"min_length", *f.min_len_}});
      } else if (f.max_len_ && n > *f.max_len_) {
        errs.add("string_too_long", loc,
                 "String should have at most " + std::to_string(*f.max_len_) +
                     (*f.max_len_ == 1 ? " character" : " characters"),
                 value, Json{{"max_length", *f.max_len_}});
      } else if (!f.choices_.empty()) {
        bool ok = false;
        for (const auto& c : f.choices_) ok = ok || c == s;
        if (!ok) {
          std::string expected;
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
      if (value.is_number_integer()) {
        v = value.get<int64_t>();
      } else if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::floor(d) != d || !std::isfinite(d)) {
          errs.add("int_from_float", loc, "Input should be a valid integer, got a number with a fractional part",
                   value);
          return value;
        }
        v = static_cast<int64_t>(d);
      } else if (value.is_string()) {
        v = parse_int_text(value.get<std::string>());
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
      check_bounds(f, *v, loc, value, errs);
      if (value.is_number_integer()) return value;
      return *v;
    }
    case FieldType::Boolean: {
      if (value.is_boolean()) return value;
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
      if (f.fields_.empty()) return value;
      Json out = value;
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
      if (f.min_len_ && value.size() < *f.min_len_)
        errs.add("too_short", loc, "List should have at least " + std::to_string(*f.min_len_) + " items", value,
                 Json{{"field_type", "List"}, {"min_length", *f.min_len_}, {"actual_length", value.size()}});
      if (f.max_len_ && value.size() > *f.max_len_)
        errs.add("too_long", loc, "List should have at most " + std::to_string(*f.max_len_) + " items", value,
                 Json{{"field_type", "List"}, {"max_length", *f.max_len_}, {"actual_length", value.size()}});
      if (!f.item_) return value;
      Json out = Json::array();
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

bool is_json_content_type(const std::optional<std::string>& ct) {
  if (!ct) return false;
  std::string t = to_lower(trim(split(*ct, ';')[0]));
  return t == "application/json" || (starts_with(t, "application/") && ends_with(t, "+json"));
}

}  // namespace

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
        if (req.files.count(f.name)) raw = req.files.at(f.name).filename;
      } else if (auto it = req.form.find(f.name); it != req.form.end()) {
        raw = it->second;
      }
    }
    if (!raw) {
      if (f.is_required)
        errs.add("missing", loc, "Field required", nullptr);
      else
        req.args[f.name] = f.default_value;
      continue;
    }
    req.args[f.name] = validate_value(f, *raw, loc, errs);
  }
  // Undeclared path parameters are passed on as text.
  for (const auto& [k, v] : req.path_params)
    if (!req.args.contains(k)) req.args[k] = v;

  // The JSON body.
  if (route.expects_json_body()) {
    bool any_required = false;
    for (const auto& f : route.fields)
      if (f.loc == Loc::Body && f.is_required) any_required = true;
    if (req.body.empty()) {
      if (any_required || route.json_body) {
        errs.add("missing", Json::array({"body"}), "Field required", nullptr);
        return errs.list;
      }
      req.json = Json::object();
    } else if (!is_json_content_type(req.header("Content-Type"))) {
      errs.add("model_attributes_type", Json::array({"body"}),
               "Input should be a valid dictionary or object to extract fields from", req.body);
      return errs.list;
    } else {
      Json parsed = Json::parse(req.body, nullptr, false);
      if (parsed.is_discarded()) {
        errs.add("json_invalid", Json::array({"body", 0}), "JSON decode error", Json::object(),
                 Json{{"error", "Expecting value"}});
        return errs.list;
      }
      if (!parsed.is_object()) {
        errs.add("model_attributes_type", Json::array({"body"}),
                 "Input should be a valid dictionary or object to extract fields from", parsed);
        return errs.list;
      }
      req.json = std::move(parsed);
    }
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
