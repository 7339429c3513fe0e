#pragma once
// The project summary (the key figures every overview reads), the
// horizontal progress of the two record chains, and the extra keys of the
// project dashboard. Pure: the caller loads the rows once and computes the
// management fee, the tax summary, the guarantee and the balance once.
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/services/calc/balance.h"
#include "app/services/calc/management_fee.h"
#include "app/services/calc/project_rows.h"
#include "app/services/calc/tax_summary.h"

namespace app::services::calc {

// Settlement amount of one side and the rule it came from: "final_confirmed",
// "process_settlement", "contract_temporary" or "per_contract_priority".
struct SettlementAmount {
  double amount = 0;
  std::string source;
};
SettlementAmount upstream_settlement_amount(const ProjectData& data, double upstream_contract_total);
SettlementAmount downstream_settlement_amount(const ProjectData& data);

// The partner net of the summary: the effect "增加余额"/"减少余额" decides,
// else the direction ("来", "收入", "补入", "转入", "资源方转入" add; "往", "支付",
// "支出", "转出", "支付给资源方" subtract). Wider than the balance's rule.
int partner_sign_for_summary(const PartnerTransactionRow& row);
double partner_net_for_summary(const std::vector<PartnerTransactionRow>& rows);

// Everything the summary is assembled from, each computed once by the caller.
struct SummaryInputs {
  const ProjectData& data;
  const ManagementFee& fee;
  const TaxSummary& tax;
  const Guarantee& guarantee;
  const Json& balance;  // calculate_project_balance
  // The stored project record: identity, rule settings, rule confirmation
  // and the archive state ("资料齐全" / "资料待补{n}项").
  const Json& project;
};
Json calculate_project_summary(const SummaryInputs& in);

// The two chains (`upstream`, `downstream`) with their steps, completion and
// status items.
Json calculate_project_horizontal_progress(const ProjectData& data);

// ---- dashboard
struct ArchiveRecordRow {
  int64_t id = 0;
  OptText document_name;
  OptText archive_status;
};
struct ExceptionRow {
  int64_t id = 0;
  OptText exception_type;
  OptText is_occurred;
  OptText occur_date;
  OptText description;
  OptReal company_penalty_amount;
  OptReal proposed_penalty_amount;
  OptText is_handled;
  OptText remark;
};
struct PenaltyRow {
  int64_t id = 0;
  OptReal proposed_amount;
};
// The project's rows of the archive, exception and penalty tables (not
// deleted, in id order).
struct ProjectIncidents {
  std::vector<ArchiveRecordRow> archives;
  std::vector<ExceptionRow> exceptions;
  std::vector<PenaltyRow> penalties;
};

// The required documents, in display order, and the reading of older names
// and statuses ("中标通知书" -> "中标文件"; "已交" -> "已交回", "", "待补",
// "未交" -> "未交回", "无此资料" -> "不适用").
const std::vector<std::string>& required_archive_documents();
std::string archive_document_name(const std::string& stored);
std::string archive_status_name(const std::string& stored);
// Older exception type names read as their current preset.
std::string exception_type_name(const std::string& stored);

double penalty_total(const std::vector<PenaltyRow>& rows);
// Occurred incidents (is_occurred "是"), newest id first.
Json occurred_exceptions(const std::vector<ExceptionRow>& rows);

// The summary plus the dashboard keys.
Json project_dashboard(Json summary, const TaxSummary& tax, Json progress, const ProjectIncidents& incidents);

}  // namespace app::services::calc
