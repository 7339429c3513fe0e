#pragma once
// The deductions generated from owner-side receipts: one management-fee row
// and one guarantee row per receipt (or none), and the tax-package line of a
// comprehensive-package project.
//
// Sequence numbers, cumulative receipts and what remains of the fee and the
// guarantee depend on the other receipts, so a change of a receipt brings the
// rows of every receipt from it on (in sequence order) up to date: a
// back-dated or deleted receipt never leaves stale or excess rows. Each run
// reads the project's rows once and works on the caller's connection, inside
// the caller's write transaction, so the rows commit together with the change
// that caused them.
#include <cstdint>
#include <optional>
#include <string>

#include "app/db/database.h"

namespace app::services::records {

// A receipt as it stood before a change: its project, date and amount.
struct ReceiptBefore {
  int64_t project_id = 0;
  std::string receipt_date;
  double amount = 0;
};

// After a receipt was created, changed or deleted in the caller's
// transaction: recomputes the rows of the receipts from the earliest one the
// change can alter (where the receipt stands now, or stood before; every
// receipt when the fee due moved with it), voids the rows of a receipt no
// longer live in the project, and syncs the receipt's tax-package line.
// `before` is empty for a new receipt. A receipt moved to another project is
// a deletion in its old project and a new receipt in the new one.
void resync_after_receipt_change(db::Connection& conn, int64_t receipt_id, const std::optional<ReceiptBefore>& before);

// Recomputes the rows of every live receipt of the project, in sequence
// order, their tax-package lines, and voids the rows of receipts no longer
// live in the project; on the caller's connection. Skipped when the project
// is gone.
void sync_project_receipt_deductions(db::Connection& conn, int64_t project_id);
// The same, in a write transaction of its own.
void sync_project_receipt_deductions(int64_t project_id);

// Soft-deletes the receipt's generated fee and guarantee rows and voids its
// system tax lines, on the caller's connection (inside its transaction).
void void_receipt_deductions(db::Connection& conn, int64_t project_id, int64_t receipt_id);

}  // namespace app::services::records
