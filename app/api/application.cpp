#include "app/api/application.h"

#include "app/api/access_guard.h"
#include "app/api/routes.h"
#include "app/core/config.h"
#include "app/db/database.h"
#include "app/db/initialize.h"
#include "app/db/migrations.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/accounts/client.h"
#include "app/services/cloud_store/maintenance.h"
#include "app/services/cloud_store/store.h"
#include "app/services/company_workspaces/company_workspaces.h"
#include "app/services/projects/archives.h"
#include "app/services/storage/preparation.h"
#include "app/services/taxes/tax_sync.h"

namespace app::api {

std::unique_ptr<http::App> build_application() {
  auto app = std::make_unique<http::App>();
  http::Router& r = app->router();

  // The order of the route groups: a request goes to the first route whose
  // method and path match. A group is registered here, at its place, when
  // its area lands; the places of the groups still to come are kept below.
  register_static_routes(r);  // mounted first
  register_archive_routes(r);          //  1 /api (archive and exception records)
  register_audit_routes(r);            //  2 /api/audit
  register_auth_routes(r);             //  3 /api/auth
  register_business_record_routes(r);  //  4 /api (business records, unit list)
  register_unit_routes(r);             //  4
  register_company_routes(r);  //  5 /api/company
  register_recycle_bin_routes(r);  //  6 /api/projects (the recycle bin before the project id routes)
  register_project_routes(r);      //  6 /api/projects
  register_planning_item_routes(r);   //  7 /api/planning (items and schemes)
  register_planning_block_routes(r);  //  8 /api/planning (blocks)
  register_reference_routes(r);  //  9 /api/reference
  register_report_routes(r);   // 10 /api/reports
  register_runtime_routes(r);  // 11 /api/runtime
  register_safety_routes(r);   // 12 /api/safety
  register_ledger_routes(r);   // 13 /api/ledgers
  register_local_workspace_routes(r);  // 14 /api/local-workspace
  // 15 /api/data-migration
  register_design_routes(r);  // 16 /api/design
  register_dashboard_routes(r);  // 17 /api/projects (dashboard)
  register_balance_routes(r);  // 18 /api/projects (balance)
  register_closure_routes(r);  // 19 /api/projects (closure)
  // 20 /api/cloud-session
  // 21 /api/cloud-gateway, local mode only (`if (!config().is_cloud)`)
  // 22 /api/internal/cloud/workspaces
  // 23 /api/cloud-admin
  // 24 /api/client/cloud
  register_simulation_routes(r);  // 25 /api (simulation, payment simulation, final settlement)
  register_release_routes(r);  // 26 /api/software-update, with the installer download
  register_support_routes(r);  // 27 /api/support
  register_tax_routes(r);         // 28 /api/taxes
  register_settlement_routes(r);  // 29 /api/settlements
  register_settings_routes(r);  // 30 /api/settings
  register_settlement_config_routes(r);  // 31 /api (settlement configuration)
  register_stamp_tax_review_routes(r);  // 32 /api/v4/projects/{project_id}/stamp-tax-review
  register_business_section_routes(r);  // 33 /api/v4/projects (business sections)
  register_page_routes(r);  // pages, health and download, last

  app->set_access_guard(make_access_guard());
  app->set_workspace_stage(make_workspace_stage());

  db::set_storage_preparer([](const auto& dir, const auto& legacy, const std::string& name) { services::storage::prepare_local_database_storage(dir, legacy, name, true); });
  db::set_tax_rules({services::calc::tax_category_for_type,
                     [](std::string_view type) { return services::calc::is_prepayment_tax_type(std::string(type)); },
                     [](std::string_view type) { return services::calc::prepayment_tax_category(std::string(type)); }});
  services::company_workspaces::set_workspace_repairs([](const std::filesystem::path& database) {
    services::projects::ensure_default_records_of_all_projects(database);
    services::taxes::sync_all_system_contract_stamp_taxes(database);
  });
  app->add_startup_step("validate_runtime_config", [] { validate_runtime_config(); });
  app->add_startup_step("initialize_database", [] { db::initialize_database(); });
  app->add_startup_step("ensure_project_default_records",
                        [] { services::projects::ensure_default_records_of_all_projects(); });
  app->add_startup_step("sync_all_system_contract_stamp_taxes",
                        [] { services::taxes::sync_all_system_contract_stamp_taxes(); });
  app->add_startup_step("mark_interrupted_restores", [] {
    if (config().is_cloud) services::cloud_store::cloud_workspace_store().mark_interrupted_restores();
  });
  app->add_startup_step("start_cloud_maintenance", [] {
    if (config().is_cloud) services::cloud_store::start_cloud_maintenance();
  });
  app->add_shutdown_step("stop_cloud_maintenance", [] { services::cloud_store::stop_cloud_maintenance(); });
  app->add_shutdown_step("close_pooled_connections", [] { db::drain_all_pools(); });
  app->add_shutdown_step("close_account_client", [] { services::accounts::close_account_client(); });
  return app;
}

}  // namespace app::api
