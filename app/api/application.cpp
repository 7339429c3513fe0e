#include "app/api/application.h"

#include "app/api/access_guard.h"
#include "app/api/routes.h"
#include "app/core/config.h"
#include "app/db/database.h"
#include "app/db/initialize.h"
#include "app/services/storage/preparation.h"
#include "app/services/taxes/tax_sync.h"

namespace app::api {

std::unique_ptr<http::App> build_application() {
  auto app = std::make_unique<http::App>();
  http::Router& r = app->router();

  register_static_routes(r);
  register_archive_routes(r);
  register_audit_routes(r);
  register_auth_routes(r);
  register_business_record_routes(r);
  register_unit_routes(r);
  register_company_routes(r);
  register_project_routes(r);
  register_planning_item_routes(r);
  register_planning_block_routes(r);
  register_reference_routes(r);
  register_report_routes(r);
  register_runtime_routes(r);
  register_safety_routes(r);
  register_ledger_routes(r);
  register_local_workspace_routes(r);
  register_data_migration_routes(r);
  register_design_routes(r);
  register_dashboard_routes(r);
  register_balance_routes(r);
  register_closure_routes(r);
  register_cloud_session_routes(r);
  if (!config().is_cloud) register_cloud_gateway_routes(r);
  register_internal_cloud_routes(r);
  register_cloud_admin_routes(r);
  register_client_cloud_routes(r);
  register_simulation_routes(r);
  register_software_update_routes(r);
  register_support_routes(r);
  register_tax_routes(r);
  register_settlement_routes(r);
  register_settings_routes(r);
  register_settlement_config_routes(r);
  register_stamp_tax_review_routes(r);
  register_business_section_routes(r);
  register_page_routes(r);

  app->set_access_guard(make_access_guard());
  app->set_workspace_stage(make_workspace_stage());

  db::set_storage_preparer([](const auto& dir, const auto& legacy, const std::string& name) { services::storage::prepare_local_database_storage(dir, legacy, name, true); });
  app->add_startup_step("validate_runtime_config", [] { validate_runtime_config(); });
  app->add_startup_step("initialize_database", [] { db::initialize_database(); });
  app->add_startup_step("sync_all_system_contract_stamp_taxes",
                        [] { services::taxes::sync_all_system_contract_stamp_taxes(); });
  app->add_shutdown_step("close_pooled_connections", [] { db::drain_all_pools(); });
  return app;
}

}  // namespace app::api
