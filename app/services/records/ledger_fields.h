#pragma once
// The fields of each ledger's request body, kept once on the server: the
// ledger routes declare them (types, required fields, closed choices), the
// service checks the choices named here, and the front end builds its entry
// forms from them (GET /api/ledgers/fields): which fields a form shows, under
// which label, with which choices and defaults.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace app::services::records {

enum class LedgerFieldType { Text, Number, Integer, Date, Any };

struct LedgerField {
  const char* key;
  LedgerFieldType type;
  bool required = false;                      // absent or null: 422
  const char* label = nullptr;                // on the entry form under this label; nullptr: not on the form
  bool must_fill = false;                     // the form marks it; the service refuses it blank
  std::span<const char* const> options = {};  // the form's choices
  bool only_options = false;                  // the route refuses any other value (422)
  const char* form_default = nullptr;         // the value a new form starts with
  bool date_text = false;                     // a text holding a day: the form offers a date picker
};

// Directions a guarantee row is entered with; which of them reduce what the
// project holds is the calculations' word (calc::records::guarantee_reduces).
inline constexpr const char* GUARANTEE_DIRECTIONS[] = {"扣留", "调增", "释放", "调减"};
inline constexpr const char* POSITIVE_ADJUSTMENT_TYPES[] = {"项目奖励", "其他正向调整"};

// The fields of a ledger type's body in their declared order (empty for an
// unknown type; "partner-transactions-v2" is the second-generation form).
std::span<const LedgerField> ledger_fields(std::string_view ledger_type);

// Every ledger type, in the order its routes are declared.
std::vector<std::string> ledger_types();

// Every ledger type's fields: {ledger_type: [{key, type, required, label,
// must_fill, options, default, input}]}, types "text", "number", "integer",
// "date" and "any"; `input` is the form's input of a labelled field
// ("select", "date", "money", "textarea" or "text"); keys that do not apply
// are null.
Json ledger_field_lists();

}  // namespace app::services::records
