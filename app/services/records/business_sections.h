#pragma once
// The business sections: one uniform entry and view for each of the eight
// screens of a project's business (upstream contracts, invoices, receipts,
// settlements; downstream contracts, invoices, payments, settlements).
//
// Entries are checked by the section's own rules (with the warning light
// of calc/records/business_sections.h: a red warning needs a remark), then
// mapped onto the business-record or settlement operations and performed
// through them in the person's name, so their checks, data confirmation
// and answers apply. The view lists the section's stored records with
// their statuses, the company's pending and rejected requests for the
// section in place, the section summary and the final-settlement context.
//
// Every operation answers 404 "业务页面不存在" for an unknown section.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::records {

// The section view of a visible project.
Json business_section_view(const identity::CurrentUser& user, int64_t project_id, const std::string& section);
// The warning of an entry before it is saved: `tone`, `reasons`,
// `settlement_calculation` (final settlements, else null). `record_id`
// names the record being edited.
Json preview_business_section_entry(const identity::CurrentUser& user, int64_t project_id, const std::string& section,
                                    std::optional<int64_t> record_id, const Json& body);
// The answers of the business-record or settlement create, update and
// delete (or the confirmation answer).
Json create_business_section_record(const identity::CurrentUser& user, int64_t project_id,
                                    const std::string& section, const Json& body);
Json update_business_section_record(const identity::CurrentUser& user, int64_t project_id,
                                    const std::string& section, int64_t record_id, const Json& body);
Json delete_business_section_record(const identity::CurrentUser& user, int64_t project_id,
                                    const std::string& section, int64_t record_id);

}  // namespace app::services::records
