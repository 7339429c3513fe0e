#pragma once
// The tax-record listing of the tax summary answer: display normalisation of
// each stored row, its stable order, and the running totals per type.
#include "app/core/json.h"

namespace app::services::calc {

// The nine types the totals always carry, in order.
Json tax_summary_types();
// `rows`: tax_records rows as JSON objects, newest tax_date then id first.
// Answers the normalised rows, stably sorted descending by (tax_date, tax_type).
Json tax_detail_rows(const Json& rows);
// Sums every detail row's amount under its (aliased) type, rf2 after each addition.
Json tax_detail_totals(const Json& details);

}  // namespace app::services::calc
