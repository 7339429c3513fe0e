// Long record lists narrowed, ordered and paged by the server: the rows stay
// the list's own, the count and the money totals cover every matching row.
#include <string>
#include <vector>

#include "tests/api/records/records_fixture.h"

namespace records_test {
namespace {

using Labels = std::vector<std::string>;

// Fixture with one project holding one contract, three receipts and two payments. It maps
// "type#id" to a short label, so each test can compare returned rows by label instead of by
// server-assigned id.
class RecordListsApi : public RecordsApi {
 protected:
  // Project A, worked by hand:
  //   contract C   对下 2026-01-02  unit U  100000.00
  //   receipt  R1       2026-01-01  owner     300.00
  //   receipt  R2       2026-01-31  owner     120.50
  //   receipt  R3       2026-02-01  owner     300.00
  //   payment  P1       2026-01-15  U / C      80.00  purpose "进度款50%_一期", remark "Batch ABC"
  //   payment  P2       2026-02-01  U / C     150.00  purpose "进度款50a一期", fee 1.25
  void SetUp() override {
    // The base SetUp must run first: it seeds the administrator and signs the client in, and every
    // post below depends on that.
    RecordsApi::SetUp();
    a_ = create_project("列表测试项目");
    u_ = create_unit("乙劳务公司");
    // The contract is created before the payments because both payments link to it through
    // downstream_contract_id, and the contract_id filter relies on that link.
    auto c = post_record({{"record_type", "contract"}, {"project_id", a_}, {"record_date", "2026-01-02"},
                          {"direction", "对下"}, {"unit_id", u_}, {"amount", 100000}, {"tax_rate", 3},
                          {"business_category", "劳务分包"}});
    ASSERT_EQ(c.status, 200) << c.body;
    c_ = c.json["id"];
    // Each label is keyed by record type as well as id, since ids from different record kinds can
    // coincide; a receipt and a payment sharing an id would otherwise overwrite each other.
    label_[key("contract", c_)] = "C";
    label_[key("upstream_receipt", receipt(a_, "2026-01-01", 300))] = "R1";
    label_[key("upstream_receipt", receipt(a_, "2026-01-31", 120.5))] = "R2";
    label_[key("upstream_receipt", receipt(a_, "2026-02-01", 300))] = "R3";
    // P1's purpose holds a literal "%" and "_" where P2's holds "a". A search for "50%_" therefore
    // separates literal matching from LIKE-style wildcards, under which it would match both.
    label_[key("downstream_payment", payment("2026-01-15", 80, "进度款50%_一期", 0, "Batch ABC"))] = "P1";
    label_[key("downstream_payment", payment("2026-02-01", 150, "进度款50a一期", 1.25, ""))] = "P2";
  }
  // key: Builds the label map key, e.g. ("contract", 7) gives "contract#7"; labels() rebuilds the
  // same form from each returned row.
  static std::string key(const std::string& type, int64_t id) { return type + "#" + std::to_string(id); }
  // payment: Posts a downstream payment for project a_ and unit u_ under contract c_. A failed
  // post is only a non-fatal expectation, so the test goes on with an id of 0 when the answer
  // holds no "id".
  int64_t payment(const std::string& date, double amount, const std::string& purpose, double fee,
                  const std::string& remark) {
    auto res = post_record({{"record_type", "downstream_payment"}, {"project_id", a_}, {"record_date", date},
                            {"unit_id", u_}, {"amount", amount}, {"downstream_contract_id", c_},
                            {"payment_purpose", purpose}, {"fee_amount", fee}, {"remark", remark}});
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("id", int64_t{0});
  }
  // records: Any query passed in must begin with "&" because project_id is always the first
  // parameter; an empty string asks for the plain list.
  app::testing::HttpResult records(const std::string& query) {
    return client().get("/api/business-records?project_id=" + std::to_string(a_) + query);
  }
  // labels: A row whose type and id were never labeled maps to an empty string, because operator[]
  // inserts a default entry; such a row then shows up as "" in the compared vector.
  Labels labels(const Json& rows) {
    Labels out;
    for (const auto& r : rows) out.push_back(label_[key(r["record_type"], r["record_id"])]);
    return out;
  }

  // Ids of the project, the unit and the contract, filled in by SetUp; zero until then.
  int64_t a_ = 0, u_ = 0, c_ = 0;
  std::map<std::string, std::string> label_;
};

// Each case checks the rows on the page against X-Total-Count and X-Total-Sums, which cover every
// matching row whatever the limit and offset.
TEST_F(RecordListsApi, FiltersSortAndPagesWithTotalsOfEveryMatchingRow) {
  const std::string u = std::to_string(u_), c = std::to_string(c_);
  struct Case {
    std::string query;
    Labels rows;
    int total;
    double amount;  // X-Total-Sums amount over every matching row
  };
  // All six amounts sum to 100000 + 300 + 120.50 + 300 + 80 + 150 = 100950.50. The unit filter
  // drops the receipts, giving 100230.00, and the contract filter also drops C, giving 230.00.
  // Ascending by amount gives 80, 120.50, 150, 300, 300, 100000; sort=amount without order yields
  // that same ascending order.
  const std::vector<Case> cases = {
      // Both ends of the range included; the list's own order (newest first).
      {"&date_from=2026-01-15&date_to=2026-01-31", {"R2", "P1"}, 2, 200.50},
      {"&date_from=2026-02-01", {"R3", "P2"}, 2, 450.00},
      {"&date_to=2026-01-01", {"R1"}, 1, 300.00},
      {"&unit_id=" + u, {"P2", "P1", "C"}, 3, 100230.00},
      {"&contract_id=" + c, {"P2", "P1"}, 2, 230.00},
      // "%" and "_" are plain characters, not wildcards.
      {"&q=50%25_", {"P1"}, 1, 80.00},
      {"&q=50a", {"P2"}, 1, 150.00},
      {"&q=batch%20abc", {"P1"}, 1, 80.00},
      {"&q=%E4%B9%99%E5%8A%B3%E5%8A%A1", {"P2", "P1", "C"}, 3, 100230.00},  // 乙劳务
      {"&q=nothing-like-this", {}, 0, 0.00},
      {"&record_type=upstream_receipt&sort=record_date&order=asc", {"R1", "R2", "R3"}, 3, 720.50},
      {"&record_type=contract&direction=%E5%AF%B9%E4%B8%8B", {"C"}, 1, 100000.00},  // 对下
      {"&record_type=contract&direction=%E5%AF%B9%E4%B8%8A", {}, 0, 0.00},          // 对上
      // Ties (R1, R3 at 300) by id in the asked direction.
      {"&sort=amount&order=asc", {"P1", "R2", "P2", "R1", "R3", "C"}, 6, 100950.50},
      {"&sort=amount&order=desc", {"C", "R3", "R1", "P2", "R2", "P1"}, 6, 100950.50},
      {"&sort=amount", {"P1", "R2", "P2", "R1", "R3", "C"}, 6, 100950.50},
      // Pages of the sorted rows; the count and totals stay the whole set's.
      {"&sort=amount&order=asc&limit=2", {"P1", "R2"}, 6, 100950.50},
      {"&sort=amount&order=asc&limit=2&offset=2", {"P2", "R1"}, 6, 100950.50},
      {"&sort=amount&order=asc&limit=500&offset=5", {"C"}, 6, 100950.50},
      {"&sort=amount&order=asc&offset=6", {}, 6, 100950.50},
      {"&unit_id=" + u + "&date_from=2026-01-10&sort=record_date&order=desc&limit=1", {"P2"}, 2, 230.00},
  };
  for (const auto& tc : cases) {
    // SCOPED_TRACE tags each failure with its query; without it, failures from different cases in
    // this loop could not be told apart.
    SCOPED_TRACE(tc.query);
    auto res = records(tc.query);
    // ASSERT ends the whole test on a non-200 answer, because the body would then hold an error
    // object and the label and header checks would compare nothing useful.
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(labels(res.json), tc.rows);
    EXPECT_EQ(res.header("X-Total-Count"), std::to_string(tc.total));
    // X-Total-Sums carries a JSON object of column totals, read here through its "amount" key.
    const Json sums = Json::parse(res.header("X-Total-Sums"));
    EXPECT_DOUBLE_EQ(sums["amount"].get<double>(), tc.amount);
  }
  // The fee is summed with the rows (P2 carries the only one).
  auto fees = records("&record_type=downstream_payment");
  // P1's fee is 0 and P2's is 1.25, so the fee total over both payments is 1.25.
  EXPECT_DOUBLE_EQ(Json::parse(fees.header("X-Total-Sums"))["fee_amount"].get<double>(), 1.25);
}

// With no list fields the endpoint keeps its default order and sends no X-Total-Count, which the
// header accessor returns as an empty string.
TEST_F(RecordListsApi, WithoutListFieldsTheAnswerIsUnchanged) {
  auto plain = records("");
  ASSERT_EQ(plain.status, 200) << plain.body;
  // Newest date first: R3 and P2 share the latest date, followed by R2, P1 and C, with R1 the
  // oldest.
  EXPECT_EQ(labels(plain.json), (Labels{"R3", "P2", "R2", "P1", "C", "R1"}));
  EXPECT_EQ(plain.header("X-Total-Count"), "");
  // A page as large as the list holds the very same rows, figures included.
  auto paged = records("&limit=500");
  // Comparing whole bodies shows that a page of 500, the largest limit accepted since 501 is
  // refused, adds no field and changes no row.
  EXPECT_EQ(paged.json, plain.json);
  EXPECT_EQ(paged.header("X-Total-Count"), "6");
}

// Each bad list field yields 422 with the first detail entry's loc set to ["query", field]. sort
// accepts only known columns, so both an unsortable name and a suffixed one are refused.
TEST_F(RecordListsApi, BadListFieldsAnswer422AtTheirField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&sort=unit_name", "sort"},      {"&sort=amount%3Bdrop", "sort"}, {"&order=up", "order"},
      {"&limit=0", "limit"},            {"&limit=501", "limit"},         {"&limit=ten", "limit"},
      {"&offset=-1", "offset"},         {"&date_from=2026-02-30", "date_from"},
      {"&date_to=2026/01/01", "date_to"}, {"&unit_id=abc", "unit_id"},   {"&contract_id=1.5", "contract_id"},
      {"&record_type=refund", "record_type"}, {"&direction=up", "direction"},
  };
  for (const auto& [query, field] : cases) {
    SCOPED_TRACE(query);
    auto res = records(query);
    ASSERT_EQ(res.status, 422) << res.body;
    EXPECT_EQ(res.json["detail"][0]["loc"], Json::array({"query", field}));
  }
  // After all the refusals the plain list still answers with all six rows.
  EXPECT_EQ(records("").json.size(), 6u);
}

// A second company's administrator gets 404 with the same not-found detail the fixture's 404
// checks use, and no count header. The list fields therefore reveal nothing about the project;
// settlement and ledger lists answer the same way.
TEST_F(RecordListsApi, AnotherCompanysProjectStaysHiddenWhateverTheListFields) {
  auto other = app::testing::seed_company_admin(server_, "另一建设公司");
  // A separate client keeps the shared client on the first administrator's token.
  auto theirs = server_.new_client();
  theirs.set_token(other.token);
  auto res = theirs.get("/api/business-records?project_id=" + std::to_string(a_) + "&limit=20&sort=amount");
  EXPECT_EQ(res.status, 404) << res.body;
  EXPECT_EQ(res.json["detail"], "项目不存在");
  EXPECT_EQ(res.header("X-Total-Count"), "");
  auto settlements = theirs.get("/api/settlements/upstream?project_id=" + std::to_string(a_) + "&limit=20");
  EXPECT_EQ(settlements.status, 404);
  auto ledger = theirs.get("/api/ledgers/penalties?project_id=" + std::to_string(a_) + "&limit=20");
  EXPECT_EQ(ledger.status, 404);
}

// Two downstream settlements under contract C. Ascending by amount puts the 500.20 one first, and
// the sum header covers both: 1000.10 + 500.20 = 1500.30.
TEST_F(RecordListsApi, SettlementListsFilterByContractAndText) {
  const std::string a = std::to_string(a_);
  for (const auto& [period, amount] : {std::pair{"2026年第1期", 1000.10}, std::pair{"2026年第2期", 500.20}}) {
    auto res = client().post("/api/settlements/downstream",
                             {{"project_id", a_}, {"downstream_contract_id", c_}, {"settlement_period", period},
                              {"settlement_date", "2026-01-20"}, {"settlement_amount", amount}});
    ASSERT_EQ(res.status, 200) << res.body;
  }
  auto res = client().get("/api/settlements/downstream?project_id=" + a + "&contract_id=" + std::to_string(c_) +
                          "&sort=amount&order=asc");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.json.size(), 2u);
  EXPECT_EQ(res.json[0]["settlement_period"], "2026年第2期");
  EXPECT_EQ(res.header("X-Total-Count"), "2");
  EXPECT_DOUBLE_EQ(Json::parse(res.header("X-Total-Sums"))["settlement_amount"].get<double>(), 1500.30);

  // c_ + 99 names no contract created here, so the answer is an empty array with a count of "0"
  // rather than an error.
  auto none = client().get("/api/settlements/downstream?project_id=" + a + "&contract_id=" + std::to_string(c_ + 99));
  EXPECT_EQ(none.json, Json::array());
  EXPECT_EQ(none.header("X-Total-Count"), "0");

  auto second = client().get("/api/settlements/downstream?project_id=" + a + "&q=%E7%AC%AC2%E6%9C%9F");  // 第2期
  ASSERT_EQ(second.json.size(), 1u);
  EXPECT_DOUBLE_EQ(second.json[0]["settlement_amount"].get<double>(), 500.20);
}

// Three tax lines fall inside the range, so the count is 3 and the sum is 10.10 + 5.05 + 0.20 =
// 15.35, though limit=1 returns only the 10.10 row. The 99.00 line lies outside the range and
// appears in no total.
TEST_F(RecordListsApi, LedgerListsTotalPerTaxTypeOverEveryMatchingRow) {
  const int64_t b = create_project("税费列表项目");
  // Manual tax lines: 城建税 10.10 + 0.20 = 10.30, 教育费附加 5.05; one outside the range.
  const std::vector<std::tuple<std::string, std::string, double>> lines = {
      {"2026-03-01", "城建税", 10.10}, {"2026-03-02", "教育费附加", 5.05}, {"2026-03-03", "城建税", 0.20},
      {"2026-04-01", "城建税", 99.00}};
  for (const auto& [date, type, amount] : lines) {
    auto res = client().post("/api/ledgers/tax-records",
                             {{"project_id", b}, {"tax_date", date}, {"tax_type", type}, {"amount", amount}});
    ASSERT_EQ(res.status, 200) << res.body;
  }
  auto res = client().get("/api/ledgers/tax-records?project_id=" + std::to_string(b) +
                          "&date_from=2026-03-01&date_to=2026-03-31&sort=amount&order=desc&limit=1");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.json.size(), 1u);
  EXPECT_DOUBLE_EQ(res.json[0]["amount"].get<double>(), 10.10);
  EXPECT_EQ(res.header("X-Total-Count"), "3");
  EXPECT_DOUBLE_EQ(Json::parse(res.header("X-Total-Sums"))["amount"].get<double>(), 15.35);
  // X-Total-Groups holds one entry per tax type with its label and its amount over every matching
  // row, not just the page.
  const Json groups = Json::parse(res.header("X-Total-Groups"));
  ASSERT_EQ(groups.size(), 2u);
  // Groups in the order first met in the sorted rows: 10.10, 5.05, 0.20.
  EXPECT_EQ(groups[0]["label"], "城建税");
  EXPECT_DOUBLE_EQ(groups[0]["amount"].get<double>(), 10.30);
  EXPECT_EQ(groups[1]["label"], "教育费附加");
  EXPECT_DOUBLE_EQ(groups[1]["amount"].get<double>(), 5.05);

  // Unknown ledgers stay 404 with list fields; bad fields 422 before anything.
  EXPECT_EQ(client().get("/api/ledgers/nothing?project_id=" + std::to_string(b) + "&limit=5").status, 404);
  // tax_type is not a sortable column of this ledger, so it is refused with 422.
  EXPECT_EQ(client().get("/api/ledgers/tax-records?project_id=" + std::to_string(b) + "&sort=tax_type").status, 422);
}

// Section views wrap rows as {"records", "summary"}. Filters and paging narrow records and the
// total headers, while summary stays computed over the whole section.
TEST_F(RecordListsApi, SectionViewsPageTheirRowsAndKeepTheirSectionSummary) {
  const std::string base = "/api/v4/projects/" + std::to_string(a_) + "/business/";
  auto res = client().get(base + "downstream-payment?contract_id=" + std::to_string(c_) +
                          "&sort=amount&order=desc&limit=1");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.json["records"].size(), 1u);
  EXPECT_DOUBLE_EQ(res.json["records"][0]["amount"].get<double>(), 150.0);
  EXPECT_EQ(res.header("X-Total-Count"), "2");
  const Json sums = Json::parse(res.header("X-Total-Sums"));
  // Here the sums are keyed effective_amount rather than amount: 150 + 80 = 230 for the two
  // payments, with the fee total 1.25 coming from P2.
  EXPECT_DOUBLE_EQ(sums["effective_amount"].get<double>(), 230.0);
  EXPECT_DOUBLE_EQ(sums["fee_amount"].get<double>(), 1.25);
  // The section's own summary is the whole section's, whatever the page.
  EXPECT_EQ(res.json["summary"]["record_count"], 2);
  EXPECT_DOUBLE_EQ(res.json["summary"]["amount"].get<double>(), 230.0);

  // Receipts up to 2026-01-31 in the section's order (oldest first): R1 300.00, R2 120.50.
  auto receipts = client().get(base + "upstream-receipt?date_to=2026-01-31");
  ASSERT_EQ(receipts.status, 200) << receipts.body;
  ASSERT_EQ(receipts.json["records"].size(), 2u);
  EXPECT_EQ(receipts.json["records"][0]["record_date"], "2026-01-01");
  EXPECT_EQ(receipts.json["records"][1]["record_date"], "2026-01-31");
  EXPECT_DOUBLE_EQ(Json::parse(receipts.header("X-Total-Sums"))["effective_amount"].get<double>(), 420.50);
  // The summary still counts all three receipts, though the date filter left two rows.
  EXPECT_EQ(receipts.json["summary"]["record_count"], 3);

  auto whole = client().get(base + "upstream-receipt");
  // Without list fields the section view sends no count header, and limit=500 returns a body
  // identical to the unpaged one.
  EXPECT_EQ(whole.header("X-Total-Count"), "");
  EXPECT_EQ(whole.json["records"].size(), 3u);
  EXPECT_EQ(client().get(base + "upstream-receipt?limit=500").json, whole.json);
  // Section views validate the same fields: a zero limit, an unsortable column, an impossible date
  // and a non-numeric contract id each get 422.
  for (const char* bad : {"?limit=0", "?sort=status", "?date_from=2026-02-30", "?contract_id=x"}) {
    auto refused = client().get(base + "upstream-receipt" + bad);
    EXPECT_EQ(refused.status, 422) << bad << " " << refused.body;
  }
}

// With approval on for receipts, a new 5,000 receipt is held. It is listed and counted in
// X-Total-Count (4 rows) but left out of the amount sum.
TEST_F(RecordListsApi, AWaitingRequestIsListedButCountsInNoTotal) {
  auto on = client().put("/api/company/confirmation-settings",
                         {{"approval_enabled", true},
                          {"items", Json::array({{{"module_code", "receipts"}, {"confirm_mode", "admin_self"}}})}});
  ASSERT_EQ(on.status, 200) << on.body;
  auto held = post_record({{"record_type", "upstream_receipt"}, {"project_id", a_}, {"record_date", "2026-01-20"},
                           {"amount", 5000}});
  ASSERT_EQ(held.json["approval_required"], true) << held.body;
  auto res = client().get("/api/v4/projects/" + std::to_string(a_) + "/business/upstream-receipt?limit=50");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.json["records"].size(), 4u);
  EXPECT_EQ(res.header("X-Total-Count"), "4");
  // 300.00 + 120.50 + 300.00; the waiting 5,000 is not in it.
  EXPECT_DOUBLE_EQ(Json::parse(res.header("X-Total-Sums"))["effective_amount"].get<double>(), 720.50);
}

}  // namespace
}  // namespace records_test
