#pragma once
// The deductions generated from owner-side receipts: one management-fee row
// and one guarantee row per receipt (or none), and the tax-package line of a
// comprehensive-package project.
//
// Sequence numbers, cumulative receipts and what remains of the fee and the
// guarantee all depend on the other receipts, so every change of a receipt
// recomputes the whole project: a back-dated or deleted receipt never leaves
// stale or excess rows. The run happens in one write transaction, so two
// concurrent receipt saves cannot interleave their recomputations.
#include <cstdint>

#include "app/db/database.h"

namespace app::services::records {

// Recomputes the generated rows of every live receipt of the project, in
// sequence order, and removes the generated rows of receipts that are no
// longer live in the project. Skipped when the project is gone.
void sync_project_receipt_deductions(int64_t project_id);
// The same, for the project of one receipt.
void sync_receipt_deductions(int64_t receipt_id);
// Soft-deletes the receipt's generated fee and guarantee rows and voids its
// system tax lines, on the caller's connection (inside its transaction).
void void_receipt_deductions(db::Connection& conn, int64_t project_id, int64_t receipt_id);

// The management-fee receipt base: the sum of the upstream settlements when a
// final one exists; else the sum of the upstream contracts (final settlement
// amount, else the contract amount); else the project's contract amount.
double management_fee_receipt_base(db::Connection& conn, int64_t project_id);

}  // namespace app::services::records
