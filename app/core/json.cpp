/*
 * Reads outside JSON text into an ordered document and writes documents back as compact text. A
 * SAX handler wraps the library's own DOM builder and stops the parse as soon as nesting passes
 * the limit or a float is not finite, so no over-deep value is ever built. The printer recurses
 * through the document and copies runs of plain string bytes whole. It checks UTF-8 itself and
 * sends any string that fails the check to the library's dump with replacement, so its output
 * stays byte for byte that of the library's compact dump.
 */
#include "app/core/json.h"

#include <charconv>
#include <cmath>

namespace app {

namespace {

// Builds the document through nlohmann's own DOM builder, counting the depth
// on the way and stopping the parse at the first level too deep or at a
// number that is not finite.
class LimitedSax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  // The false tells the DOM builder not to throw, so a failure comes back as a false return that
  // ends sax_parse.
  LimitedSax(Json& out, int max_depth) : dom_(out, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    // A float that overflowed to infinity, as 1e400 does, fails here and stops the parse;
    // too_deep_ stays false, so parse_json reports Invalid.
    return std::isfinite(v) && dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // The depth is checked before the DOM opens the container, so the refused level is never built.
  // With max_depth 64, the 64th nested array is accepted and the 65th start_array makes depth 65
  // and returns false.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    // The parse ends at the first refused start, so every end reaching this point matches a start
    // that was counted.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Returning false, not throwing, makes sax_parse return false, and parse_json then reports
  // Invalid because the depth flag is unset.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    syntax_error_ = true;
    return false;
  }

  bool too_deep() const { return too_deep_; }

 private:
  // Once set, the flag stays set, so parse_json can tell TooDeep from Invalid after the parse has
  // stopped.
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

// status starts as Invalid and value as null, so every failing path leaves the documented result;
// the partly built doc is dropped.
JsonParse parse_json(std::string_view text, int max_depth) {
  JsonParse out;
  Json doc;
  LimitedSax sax(doc, max_depth);
  bool ok = false;
  try {
    // sax_parse is strict by default, so text after the first value, such as "1 2", is also a
    // failure.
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

namespace app {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not).
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they can only give overlong two-byte forms; C3 A9
  // gives 2.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  // Stray continuation bytes 80 to BF and lead bytes F5 to FF are never valid starts.
  return 0;
}

// Appends `s` quoted and escaped as the library escapes it; false (and
// nothing appended) when `s` is not well-formed UTF-8.
bool append_escaped(std::string& out, std::string_view s) {
  // start is where this string's output begins, so a failure can cut the opening quote and any
  // bytes already copied back off.
  size_t start = out.size();
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  // Copies s[run, end) in one append; plain bytes are only skipped over and are copied in these
  // bulk runs.
  auto flush = [&](size_t end) { out.append(s.data() + run, end - run); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A valid multi-byte sequence stays in the current run and is copied verbatim, as the library
    // does with valid UTF-8.
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(s, i);
      if (n == 0) {
        out.resize(start);
        return false;
      }
      i += n;
      continue;
    }
    // DEL (0x7F) is at or above 0x20, so it is copied unescaped.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // The pending run is copied first so the escape lands after the bytes before it.
    flush(i);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        static const char* hex = "0123456789abcdef";
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(u, 6);
      }
    }
    // The escaped byte is consumed and the next run starts right after it.
    run = ++i;
  }
  flush(s.size());
  out.push_back('"');
  return true;
}

void append_string(std::string& out, const std::string& s) {
  // Only invalid UTF-8 takes this path: the library's replace handler gives U+FFFD in place of the
  // bad bytes.
  if (!append_escaped(out, s)) out += Json(s).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <typename Integer>
void append_integer(std::string& out, Integer v) {
  // 24 bytes hold every 64-bit value; the longest, -9223372036854775808 and 18446744073709551615,
  // need 20.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

// Recurses once per nesting level, writing no spaces; object members come out in stored order
// because Json keeps insertion order.
void append_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_compact(out, item);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case Json::value_t::number_integer: append_integer(out, value.get<Json::number_integer_t>()); return;
    case Json::value_t::number_unsigned: append_integer(out, value.get<Json::number_unsigned_t>()); return;
    // A non-finite float prints as null, as the library's dump does; parse_json never yields one,
    // but a built document can hold one.
    case Json::value_t::number_float: {
      double x = value.get<double>();
      if (!std::isfinite(x)) {
        out.append("null");
        return;
      }
      // The library's own shortest round-trip form ("1.0", "0.1", "1e+20").
      char buf[64];
      char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, x);
      out.append(buf, end);
      return;
    }
    case Json::value_t::null: out.append("null"); return;
    // Matches the library's text for a discarded value.
    case Json::value_t::discarded: out.append("<discarded>"); return;
    // Binary values are left to the library's dump rather than written here.
    case Json::value_t::binary: out += value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); return;
  }
}

std::string dump_compact(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

}  // namespace app
