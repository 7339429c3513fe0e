#pragma once
// Storage of a project: the insert and update of its row and of the rows that
// go with it (fee plans, default archive and exception rows, the creator's
// grant, the tax-bearing rules), on the caller's connection and inside its
// transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"
#include "app/services/projects/project_input.h"

namespace app::services::projects {

// 400 "项目编号已存在" when another live project has the number.
void ensure_number_free(db::Connection& conn, const std::string& no, int64_t exclude_id);

// The candidate's columns as an insert, or as an update of one project (the
// caller adds the id as the last parameter).
std::string insert_sql(const Candidate& c, db::Params& params);
std::string update_sql(const Candidate& c, db::Params& params);

// Active fee plans of the project, by sequence.
std::vector<FeePlan> read_plans(db::Connection& conn, int64_t project_id);
// Soft-deletes the plans and, for instalments, writes the candidate's (none
// of this when the stored plans are kept).
void write_plans(db::Connection& conn, int64_t project_id, const Candidate& c);
// The four fixed archive documents and the five exception types of a new
// project.
void insert_default_archive_rows(db::Connection& conn, int64_t project_id);
// An assigned-scope creator gets an entry grant on the new project.
void grant_creator(db::Connection& conn, const CurrentUser& user, int64_t project_id);
// The given list replaces the rules; else the missing defaults are added.
void write_tax_bearing_rules(db::Connection& conn, int64_t project_id, const std::optional<Json>& given);

bool has_live_upstream_receipt(db::Connection& conn, int64_t project_id);
// Whether the candidate changes a rule the confirmation covers (the tax
// rules or plans given, the mode parameters, or one of the rule columns).
bool rules_changed(const db::Row& current, const Candidate& c);
// A confirmed project's rules become "needs_update".
void mark_rules_needs_update(db::Connection& conn, int64_t project_id);

}  // namespace app::services::projects
