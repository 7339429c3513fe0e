#pragma once
// The tax-record listing of the tax summary answer: display normalisation of
// each stored row, its stable order, and the running totals per type; and the
// invoices shown as tax rows.
#include <vector>

#include "app/core/json.h"
#include "app/services/calc/project_rows.h"

namespace app::services::calc {

// The nine types the totals always carry, in order.
Json tax_summary_types();
// `rows`: tax_records rows as JSON objects, newest tax_date then id first.
// Answers the normalised rows, stably sorted descending by (tax_date, tax_type).
Json tax_detail_rows(const Json& rows);
// Sums every detail row's amount under its (aliased) type, rf2 after each addition.
Json tax_detail_totals(const Json& details);

// A stored invoice with its counterparty's name, as the invoice listing reads it.
struct InvoiceDetailInput {
  int64_t id = 0;
  bool upstream = true;
  OptText invoice_date;
  OptText invoice_no;
  OptText unit_name;
  OptText business_category;
  OptText contract_no;
  OptText invoice_type;
  OptReal amount_tax_included;
  OptReal tax_rate;
  OptText voucher_no;
  OptText remark;
  // Upstream invoices: the prepaid taxes they carry.
  OptReal prepaid_vat;
  OptReal prepaid_surcharge;
  OptReal prepaid_income_tax;
  // Downstream invoices.
  OptText is_deductible;
  OptText simple_vat_deductible_subcontract;
};
// The invoices as tax rows, each split by calculate_invoice, sorted
// descending by (invoice date, direction, id). `vat_tax_method` is the
// project's stored method ("简易计税" selects the simplified wording).
// Throws ValidationError when a stored invoice cannot be split.
Json invoice_detail_rows(const std::vector<InvoiceDetailInput>& invoices, const OptText& vat_tax_method);

}  // namespace app::services::calc
