#pragma once
// The one reader of request bodies: a service reads each field of a JSON body
// once, through these rules, into the plain typed record of its change.
//
// The rules, for every reader:
//   - an absent key and null are alike: "not given" (nullopt; the `_or`
//     readers answer their default);
//   - texts: a string as sent, "" included ("" is given and empty; `trimmed`
//     cuts ASCII and Unicode blanks, U+3000 included); any other value is read
//     as its JSON text;
//   - integers: a JSON integer, a number without fraction within
//     MAX_AMOUNT_MAGNITUDE, or a plain integer text ("12", "-3"); anything
//     else ("", "12abc", "1.5", true) reads as not given;
//   - numbers (money, rates): a finite JSON number or a plain decimal text
//     ("12.5", blanks around it trimmed), through `body_number` of
//     app/core/numbers.h; "", partly numeric text ("12abc"), hexadecimal,
//     exponents and booleans are refused with ValidationError (400) "金额格式不正确",
//     values of MAX_AMOUNT_MAGNITUDE or more with "金额超出允许范围" (a caller may
//     name its own messages). The value is the double the decimal text names;
//     rounding to cents or rate digits is the caller's (calc/money.h);
//   - booleans: true/false, numbers (non-zero is true) and the texts "true",
//     "1", "yes", "是" (any case, trimmed); anything else is false.
// The route's declared fields refuse malformed values with 422 before a
// handler runs; these rules also hold for bodies that do not come through a
// route (stored confirmation payloads). A body that is not an object has no
// keys. The reader keeps a reference to the body: the body must outlive it.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"

namespace app::http {

struct NumberMessages {
  std::string invalid = "金额格式不正确";
  std::string out_of_range = "金额超出允许范围";
};

class BodyReader {
 public:
  explicit BodyReader(const Json& body) : body_(body) {}

  // Present and not null.
  bool has(const char* key) const;
  // The value itself when present and not null (it lives in the body), else
  // nullptr.
  const Json* find(const char* key) const;
  // The raw value (null when absent).
  Json raw(const char* key) const;

  std::optional<std::string> text(const char* key) const;
  std::string text_or(const char* key, const std::string& fallback) const;
  // Trimmed text; "" when not given.
  std::string trimmed(const char* key) const;
  // The text of `key` when given and not empty, else that of `fallback_key`
  // when given and not empty, else the text of `key` as given ("" or none).
  std::optional<std::string> text_or_other(const char* key, const char* fallback_key) const;

  std::optional<int64_t> integer(const char* key) const;

  std::optional<double> number(const char* key, const NumberMessages& messages = {}) const;
  double number_or(const char* key, double fallback, const NumberMessages& messages = {}) const;

  bool boolean(const char* key) const;

 private:
  const Json& body_;
};

// Not given, or only blanks.
bool is_blank(const std::optional<std::string>& text);

}  // namespace app::http
