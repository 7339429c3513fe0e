#pragma once
// Route groups of the system, registered by build_application in this order
// (a request goes to the first route whose method and path match). Each
// area owns its file in app/api/ and fills its register function.
#include "app/http/router.h"

namespace app::api {

void register_static_routes(http::Router& r);            // /static, mounted first
void register_archive_routes(http::Router& r);           // 1  /api (archive and exception records)
void register_audit_routes(http::Router& r);             // 2  /api/audit
void register_auth_routes(http::Router& r);              // 3  /api/auth
void register_business_record_routes(http::Router& r);   // 4  /api (business records, unit list)
void register_unit_routes(http::Router& r);              // 4  /api/units (unit list of record entry)
void register_company_routes(http::Router& r);           // 5  /api/company
void register_project_routes(http::Router& r);           // 6  /api/projects
void register_planning_item_routes(http::Router& r);     // 7  /api/planning (items and schemes)
void register_planning_block_routes(http::Router& r);    // 8  /api/planning (blocks)
void register_reference_routes(http::Router& r);         // 9  /api/reference
void register_report_routes(http::Router& r);            // 10 /api/reports
void register_runtime_routes(http::Router& r);           // 11 /api/runtime
void register_safety_routes(http::Router& r);            // 12 /api/safety
void register_ledger_routes(http::Router& r);            // 13 /api/ledgers
void register_local_workspace_routes(http::Router& r);   // 14 /api/local-workspace
void register_data_migration_routes(http::Router& r);    // 15 /api/data-migration
void register_design_routes(http::Router& r);            // 16 /api/design
void register_dashboard_routes(http::Router& r);         // 17 /api/projects (dashboard)
void register_balance_routes(http::Router& r);           // 18 /api/projects (balance)
void register_closure_routes(http::Router& r);           // 19 /api/projects (closure)
void register_cloud_session_routes(http::Router& r);     // 20 /api/cloud-session
void register_cloud_gateway_routes(http::Router& r);     // 21 /api/cloud-gateway (local mode only)
void register_internal_cloud_routes(http::Router& r);    // 22 /api/internal/cloud/workspaces
void register_cloud_admin_routes(http::Router& r);       // 23 /api/cloud-admin
void register_client_cloud_routes(http::Router& r);      // 24 /api/client/cloud
void register_simulation_routes(http::Router& r);        // 25 /api (simulation, payment simulation, final settlement)
void register_software_update_routes(http::Router& r);   // 26 /api/software-update
void register_support_routes(http::Router& r);           // 27 /api/support
void register_tax_routes(http::Router& r);               // 28 /api/taxes
void register_settlement_routes(http::Router& r);        // 29 /api/settlements
void register_settings_routes(http::Router& r);          // 30 /api/settings
void register_settlement_config_routes(http::Router& r); // 31 /api (settlement configuration)
void register_stamp_tax_review_routes(http::Router& r);  // 32 /api/v4/projects/{project_id}/stamp-tax-review
void register_business_section_routes(http::Router& r);  // 33 /api/v4/projects (business sections)
void register_page_routes(http::Router& r);              // pages, health and download, last

}  // namespace app::api
