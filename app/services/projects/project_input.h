#pragma once
// Input checks of the project routes: the body read and checked, in the fixed
// order of the checks, into the candidate project (the normalised column
// values and what goes with them), and the checks of an update against the
// stored project.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"
#include "app/services/projects/projects.h"

namespace app::services::projects {

inline constexpr const char* kInstalments = "分期扣完";

// The party units of a project, resolved from ids or names.
struct Units {
  // A named unit that does not exist yet (only when names are looked up
  // without creating them).
  static constexpr int64_t TO_BE_CREATED = 0;
  int64_t owner = 0, settlement = 0, invoice = 0, payer = 0;
};

// The project as it will be stored.
struct Candidate {
  std::vector<std::pair<std::string, db::Value>> columns;  // fixed column names
  std::string project_no;                                  // "" -> generate / keep
  std::string project_name;
  std::string fee_method;
  std::optional<std::string> fee_trigger;
  std::vector<FeePlan> plans;  // written when the method is instalments
  bool keep_current_plans = false;
  Json mode_params;  // stored object
  std::optional<Json> tax_bearing_rules;
  bool carries_plans = false;
  bool carries_mode_params = false;

  void set(const std::string& col, db::Value v);
  const db::Value* get(const std::string& col) const;
};

// The owner unit (by id, else by name: "业主单位不能为空" when neither) and
// the three default units (by id, else by name, else the owner). With
// UnitNames::Create, units named but not found are created (or revived) at
// once; with UnitNames::LookUp nothing is written and such units read
// Units::TO_BE_CREATED, which the checks accept.
enum class UnitNames { Create, LookUp };
Units resolve_units(const CurrentUser& user, const Json& body, UnitNames names = UnitNames::Create);

// Runs the checks in their fixed order, then gives the normalised column
// values. `current` is the stored row on update (null on create) with its
// active plans; `project_id` is 0 on create.
Candidate build_candidate(const CurrentUser& user, const Json& body, const Units& units, const db::Row* current,
                          int64_t project_id, const std::vector<FeePlan>& current_plans);

// Whether a change of the comprehensive-package rate or mode needs the user's
// second confirmation: the mode or the rate (normalised like the stored one,
// so re-sending "6" for a stored 0.06 is no change) differs, either mode is
// the comprehensive one, and the project has a live upstream receipt.
bool package_change_needs_confirmation(db::Connection& conn, const db::Row& current, const Json& body);

}  // namespace app::services::projects
