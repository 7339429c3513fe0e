#pragma once
// Route groups of the system. Each area owns its file in app/api/ and fills
// its register function; build_application (application.cpp) registers the
// groups in their fixed order, which is kept there alone.
#include "app/http/router.h"

namespace app::api {

void register_static_routes(http::Router& r);            // /static
void register_archive_routes(http::Router& r);           // /api (archive and exception records)
void register_audit_routes(http::Router& r);             // /api/audit
void register_auth_routes(http::Router& r);              // /api/auth
void register_business_record_routes(http::Router& r);   // /api (business records)
void register_unit_routes(http::Router& r);              // /api/units (unit list of record entry)
void register_company_routes(http::Router& r);           // /api/company
void register_recycle_bin_routes(http::Router& r);       // /api/projects (recycle bin)
void register_project_routes(http::Router& r);           // /api/projects
void register_planning_item_routes(http::Router& r);     // /api/planning (items and schemes)
void register_planning_block_routes(http::Router& r);    // /api/planning (blocks)
void register_reference_routes(http::Router& r);         // /api/reference
void register_report_routes(http::Router& r);            // /api/reports
void register_runtime_routes(http::Router& r);           // /api/runtime
void register_safety_routes(http::Router& r);            // /api/safety
void register_ledger_routes(http::Router& r);            // /api/ledgers
void register_design_routes(http::Router& r);            // /api/design
void register_dashboard_routes(http::Router& r);         // /api/projects (dashboard)
void register_balance_routes(http::Router& r);           // /api/projects (balance)
void register_simulation_routes(http::Router& r);        // /api (simulation, payment simulation, final settlement)
void register_closure_routes(http::Router& r);           // /api/projects (closure)
void register_tax_routes(http::Router& r);               // /api/taxes
void register_settlement_routes(http::Router& r);        // /api/settlements
void register_settings_routes(http::Router& r);          // /api/settings
void register_settlement_config_routes(http::Router& r); // /api (settlement configuration)
void register_stamp_tax_review_routes(http::Router& r);  // /api/v4/projects/{project_id}/stamp-tax-review
void register_business_section_routes(http::Router& r);  // /api/v4/projects (business sections)
void register_support_routes(http::Router& r);           // /api/support
void register_release_routes(http::Router& r);           // /api/software-update and the installer download
void register_local_workspace_routes(http::Router& r);  // /api/local-workspace
void register_page_routes(http::Router& r);              // pages, health and download

}  // namespace app::api
