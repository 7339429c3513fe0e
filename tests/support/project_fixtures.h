#pragma once
// Worked projects written straight into a test server's database.
#include <cstdint>

#include "tests/support/test_server.h"

namespace app::testing {

struct SeededProject {
  int64_t id = 0;
  int64_t owner_unit_id = 0;
};

// The general-method project of the tax engine's first worked case (balance
// 318,750.65): invoices out 1,090,000 and in 545,000 at 9 %, receipts
// 500,000 + 300,000, a fee of 24,000 taken, 10,000 guarantee withheld,
// 400,000 paid (fee 20), an actual VAT prepayment of 20,000, and one deleted
// receipt that is never read.
SeededProject seed_general_project(TestServer& server, int64_t company_id, const std::string& project_name = "税费测试项目");

}  // namespace app::testing
