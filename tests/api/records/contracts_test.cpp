// Contracts through the business-record routes: numbering with deleted
// serials, the stamp rate at save (built-in defaults and the company's
// contract-type settings), the stamp-tax lines, derived rows that follow a
// record moved to another project, and the audit entries of the pipeline.
#include <gtest/gtest.h>

#include "app/db/database.h"
#include "tests/api/records/records_fixture.h"

using app::Json;
using records_test::RecordsApi;

namespace {

// ContractsApi adds read-back helpers over RecordsApi. Each helper goes through the HTTP client,
// so what it returns is the server's stored state, not anything the test built locally.
class ContractsApi : public RecordsApi {
 protected:
  // Returns the project's project_no, or an empty string when the field is missing. A non-200
  // answer is recorded as a failure, but the test carries on. Tests build expected numbers from
  // it, such as pno + "-S-01".
  std::string project_no(int64_t project_id) {
    auto res = client().get("/api/projects/" + std::to_string(project_id));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("project_no", std::string());
  }
  // The default body is an upstream (对上) main contract of 1,000,000 at tax rate 9, dated
  // 2026-01-01. Each key of extra overwrites or adds one field, so {{"amount", 1000}} gives the
  // same body with amount 1000.
  Json contract_body(int64_t project_id, int64_t unit, const Json& extra = Json::object()) {
    Json body = {{"record_type", "contract"}, {"project_id", project_id}, {"record_date", "2026-01-01"},
                 {"direction", "对上"},       {"unit_id", unit},          {"amount", 1000000},
                 {"tax_rate", 9},             {"business_category", "主合同"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return body;
  }
  // Returns the id of a save response, or 0 when the response has none. A failed save is reported
  // with its body, and the test then goes on with id 0.
  int64_t saved(const app::testing::HttpResult& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("id", int64_t{0});
  }
  // The live system lines of one source in a project's tax ledger.
  Json lines_of(int64_t project_id, const std::string& source_type, int64_t source_id) {
    // Filters the whole tax ledger on the client side. source_record_id is compared with the
    // decimal string of the id, because these rows carry it as text; source_record_type must match
    // exactly.
    Json out = Json::array();
    for (const auto& row : ledger("tax-records", project_id))
      if (row["source_record_type"] == source_type && row["source_record_id"] == std::to_string(source_id))
        out.push_back(row);
    return out;
  }
  // Scans the project's business-record list for the row with the given record_type and record_id.
  // It returns JSON null when none matches, which is how a deleted record is seen to be gone.
  Json row_of(int64_t project_id, const std::string& record_type, int64_t id) {
    auto res = client().get("/api/business-records?project_id=" + std::to_string(project_id));
    for (const auto& row : res.json)
      if (row["record_type"] == record_type && row["record_id"] == id) return row;
    return nullptr;
  }
};

}  // namespace

TEST_F(ContractsApi, NumberingStampTaxAndTheirLines) {
  const int64_t n = create_project("合同编号项目");
  const int64_t o = owner_unit(n);
  const std::string pno = project_no(n);
  // c1 is numbered automatically as -S-01. c2 takes -S-05 by hand and is then deleted.
  const int64_t c1 = saved(post_record(contract_body(n, o)));
  const int64_t c2 = saved(post_record(contract_body(n, o, {{"contract_no", pno + "-S-05"}, {"amount", 1000}})));
  auto del = client().del("/api/business-records/contract/" + std::to_string(c2));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json["message"], "删除成功");
  EXPECT_EQ(del.json["record_type_name"], "合同");
  // c3 gets -S-06, not -S-02: the next serial follows the highest number ever used in the project,
  // deleted contracts included.
  const int64_t c3 = saved(post_record(contract_body(n, o, {{"amount", 2000}})));
  auto reused = post_record(contract_body(n, o, {{"contract_no", pno + "-S-05"}}));
  // Taking -S-05 again is refused even though the contract that held it is deleted.
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.json["detail"], "同一项目下合同编号已存在");  // deleted numbers still count
  // A downstream (对下) lease contract has its own X series, starting at -X-01, and takes the lease
  // rate 0.001 instead of 0.0003.
  const int64_t c5 = saved(post_record(contract_body(
      n, o,
      {{"record_date", "2026-01-05"}, {"direction", "对下"}, {"amount", 1000}, {"tax_rate", 3},
       {"business_category", "机械租赁合同"}})));

  // For each contract, the expected number (also expected as contract_name), stamp rate and stamp
  // amount, where stamp = amount x rate.
  struct Expect {
    int64_t id;
    std::string number;
    double rate, stamp;
  };
  for (const Expect& e : {Expect{c1, pno + "-S-01", 0.0003, 300.00},  // 1,000,000 x 0.0003
                          Expect{c3, pno + "-S-06", 0.0003, 0.60},    // 2,000 x 0.0003; after the deleted 05
                          Expect{c5, pno + "-X-01", 0.001, 1.00}}) {  // 1,000 x 0.001 (lease)
    Json row = row_of(n, "contract", e.id);
    ASSERT_TRUE(row.is_object()) << e.number;
    EXPECT_EQ(row["contract_no"], e.number);
    EXPECT_EQ(row["contract_name"], e.number);
    EXPECT_EQ(row["stamp_tax_rate"], e.rate) << e.number;
    EXPECT_EQ(row["stamp_tax_amount"], e.stamp) << e.number;
  }
  // After the delete, the contract no longer shows in the business-record list.
  EXPECT_TRUE(row_of(n, "contract", c2).is_null());

  // A live contract has exactly one system stamp line, whose base is the contract amount: base
  // 1,000,000 gives tax 300.
  Json l1 = lines_of(n, "contract", c1);
  ASSERT_EQ(l1.size(), 1u);
  EXPECT_EQ(l1[0]["tax_type"], "对上合同印花税");
  EXPECT_EQ(l1[0]["tax_category"], "印花税");
  EXPECT_EQ(l1[0]["amount"], 300.0);
  EXPECT_EQ(l1[0]["tax_base_amount"], 1000000.0);
  EXPECT_EQ(l1[0]["stamp_tax_item"], "建设工程合同");
  EXPECT_EQ(l1[0]["is_system_generated"], 1);
  Json l5 = lines_of(n, "contract", c5);
  ASSERT_EQ(l5.size(), 1u);
  EXPECT_EQ(l5[0]["tax_type"], "对下合同印花税");
  EXPECT_EQ(l5[0]["amount"], 1.0);
  EXPECT_EQ(l5[0]["stamp_tax_item"], "租赁合同");
  EXPECT_EQ(lines_of(n, "contract", c2).size(), 0u);  // voided with its contract

  // Clearing contract_no on an update is refused with 400, not filled with a new number.
  auto blank = client().put("/api/business-records/contract/" + std::to_string(c1),
                            contract_body(n, o, {{"contract_no", ""}}));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json["detail"], "合同编号不能为空");
}

TEST_F(ContractsApi, CompanyContractTypeSettingGivesTheStampRate) {
  const int64_t n = create_project("公司印花税设置项目");
  const int64_t o = owner_unit(n);
  {
    // Writes the company's contract-type setting straight into the database. The connection lives
    // only in this block, so it is closed before the HTTP calls that follow.
    app::db::Connection conn(server_.database_path());
    conn.execute(
        "INSERT INTO company_contract_type_settings (customer_company_id, direction, contract_type, stamp_tax_item, "
        "stamp_tax_rate, enabled) VALUES (?, '对上', '主合同', '建设工程合同', 0.0005, 1)",
        {admin_.company_id});
  }
  // No rate is sent, so the save takes 0.0005 from the setting for 对上 / 主合同 in place of the
  // built-in 0.0003 seen in the previous test, and marks the rate source as "system".
  const int64_t c = saved(post_record(contract_body(n, o)));
  Json row = row_of(n, "contract", c);
  EXPECT_EQ(row["stamp_tax_rate"], 0.0005);
  EXPECT_EQ(row["stamp_tax_amount"], 500.0);  // 1,000,000 x 0.0005
  EXPECT_EQ(row["stamp_tax_rate_source"], "system");
  // A manual rate is kept.
  const int64_t m = saved(post_record(
      contract_body(n, o, {{"stamp_tax_rate_source", "manual"}, {"stamp_tax_rate", 0.001}, {"amount", 20000}})));
  // With source "manual", the sent rate 0.001 is kept even though a company setting exists for the
  // same direction and type.
  row = row_of(n, "contract", m);
  EXPECT_EQ(row["stamp_tax_rate_source"], "manual");
  EXPECT_EQ(row["stamp_tax_rate"], 0.001);
  EXPECT_EQ(row["stamp_tax_amount"], 20.0);  // 20,000 x 0.001
}

TEST_F(ContractsApi, MovedRecordsTakeTheirDerivedRowsAlong) {
  const int64_t a = create_project("原项目");
  const int64_t b = create_project("新项目");
  const int64_t o = owner_unit(a);
  const int64_t c = saved(post_record(contract_body(a, o)));
  ASSERT_EQ(lines_of(a, "contract", c).size(), 1u);
  // The contract moves from a to b and keeps the number it had in a. Its stamp line leaves a's tax
  // ledger and appears in b's under the same source id.
  auto moved = client().put("/api/business-records/contract/" + std::to_string(c),
                            contract_body(b, o, {{"contract_no", project_no(a) + "-S-01"}}));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(lines_of(a, "contract", c).size(), 0u);
  EXPECT_EQ(lines_of(b, "contract", c).size(), 1u);

  // Output tax on a tax-inclusive special invoice (专票) of 10,900 at 9%: 10,900 / 1.09 = 10,000
  // net, so the tax is 900.
  Json invoice = {{"record_type", "upstream_invoice"}, {"project_id", a}, {"record_date", "2026-02-01"},
                  {"amount", 10900}, {"tax_rate", 9}, {"invoice_type", "专票"}};
  const int64_t i = saved(post_record(invoice));
  Json output = lines_of(a, "upstream_invoice", i);
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0]["tax_type"], "销项税额");
  EXPECT_EQ(output[0]["amount"], 900.0);  // 10,900 / 1.09 x 0.09
  // Only project_id changes, so the move alone must carry the output-tax line from a to b.
  invoice["project_id"] = b;
  ASSERT_EQ(client().put("/api/business-records/upstream_invoice/" + std::to_string(i), invoice).status, 200);
  EXPECT_EQ(lines_of(a, "upstream_invoice", i).size(), 0u);
  EXPECT_EQ(lines_of(b, "upstream_invoice", i).size(), 1u);

  // The 300,000 receipt in a yields one fee row. After the receipt moves, a keeps no fee or
  // guarantee row, and b's rows are regenerated against b's base, still tied to receipt r.
  const int64_t r = receipt(a, "2026-01-15", 300000);
  ASSERT_EQ(ledger("management-fees", a).size(), 1u);
  Json body = {{"record_type", "upstream_receipt"}, {"project_id", b}, {"record_date", "2026-01-15"}, {"amount", 300000}};
  ASSERT_EQ(client().put("/api/business-records/upstream_receipt/" + std::to_string(r), body).status, 200);
  EXPECT_EQ(ledger("management-fees", a).size(), 0u);
  EXPECT_EQ(ledger("guarantees", a).size(), 0u);
  Json fees = ledger("management-fees", b);
  ASSERT_EQ(fees.size(), 1u);
  EXPECT_EQ(fees[0]["source_receipt_id"], r);
  EXPECT_EQ(fees[0]["actual_amount"], 12000.0);  // 40,000 x 300,000 / 1,000,000
  EXPECT_EQ(ledger("guarantees", b).size(), 1u);
}

TEST_F(ContractsApi, EveryChangeWritesItsAuditEntry) {
  const int64_t a = create_project("审计项目");
  // A receipt is created, updated and deleted, giving three BUSINESS audit entries for the same
  // object_id.
  const int64_t r = receipt(a, "2026-01-15", 1000);
  Json body = {{"record_type", "upstream_receipt"}, {"project_id", a}, {"record_date", "2026-01-16"}, {"amount", 2000}};
  ASSERT_EQ(client().put("/api/business-records/upstream_receipt/" + std::to_string(r), body).status, 200);
  ASSERT_EQ(client().del("/api/business-records/upstream_receipt/" + std::to_string(r)).status, 200);
  // The settlement is audited under its own module and object type, so the BUSINESS query below
  // cannot count it.
  auto s = client().post("/api/settlements/upstream",
                         {{"project_id", a}, {"settlement_date", "2026-03-31"}, {"settlement_amount", 1}});
  ASSERT_EQ(s.status, 200) << s.body;

  app::db::Connection conn(server_.database_path());
  // object_id is stored as text, hence the to_string. Ordering by id yields the entries in the
  // order they were written: create, update, delete.
  auto entries = conn.fetch_all(
      "SELECT module, action, description, object_type, after_data, user_name FROM audit_logs "
      "WHERE object_id = ? AND module = 'BUSINESS' ORDER BY id",
      {std::to_string(r)});
  ASSERT_EQ(entries.size(), 3u);
  const char* actions[] = {"CREATE", "UPDATE", "DELETE"};
  const char* descriptions[] = {"新增业务记录：对上回款", "修改业务记录：对上回款", "删除业务记录：对上回款"};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(entries[k].get_text("action"), actions[k]);
    EXPECT_EQ(entries[k].get_text("description"), descriptions[k]);
    EXPECT_EQ(entries[k].get_text("object_type"), "BusinessRecord");
  }
  // The create entry's after_data holds only project_id and record_type. The delete entry's holds
  // only record_type.
  EXPECT_EQ(Json::parse(entries[0].get_text("after_data")),
            (Json{{"project_id", a}, {"record_type", "upstream_receipt"}}));
  EXPECT_EQ(Json::parse(entries[2].get_text("after_data")), (Json{{"record_type", "upstream_receipt"}}));
  // The settlement id is dumped to text to match the object_id column.
  auto settlement = conn.fetch_one("SELECT module, action, object_type FROM audit_logs WHERE object_id = ? AND "
                                   "object_type = 'Settlement'",
                                   {s.json["id"].dump()});
  ASSERT_TRUE(settlement);
  EXPECT_EQ(settlement->get_text("module"), "SETTLEMENT");
  EXPECT_EQ(settlement->get_text("action"), "CREATE");
}

TEST_F(ContractsApi, EditedStampLineStaysTiedToItsContract) {
  const int64_t n = create_project("印花税行修改项目");
  const int64_t o = owner_unit(n);
  const int64_t c = saved(post_record(contract_body(n, o)));
  // at(0) throws if the contract has no stamp line, ending the test.
  Json line = lines_of(n, "contract", c).at(0);
  // A hand edit that leaves out the source columns.
  auto res = client().put("/api/ledgers/tax-records/" + line["id"].dump(),
                          {{"project_id", n}, {"tax_date", "2026-01-01"}, {"tax_type", "对上合同印花税"},
                           {"amount", 300}, {"remark", "核对无误"}});
  // The hand edit omits the source columns, yet the line stays linked to contract c and stays
  // marked as system-generated, with the new remark.
  ASSERT_EQ(res.status, 200) << res.body;
  Json edited = lines_of(n, "contract", c);
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(edited[0]["is_system_generated"], 1);
  EXPECT_EQ(edited[0]["remark"], "核对无误");
  // The next save of the contract brings the same line up to date: 1,200,000 x 0.0003.
  const std::string number = row_of(n, "contract", c)["contract_no"];
  // Saving the contract again with the same number and 1,200,000 updates that same line in place
  // (same id) to 1,200,000 x 0.0003 = 360, instead of adding a second line.
  ASSERT_EQ(client()
                .put("/api/business-records/contract/" + std::to_string(c),
                     contract_body(n, o, {{"contract_no", number}, {"amount", 1200000}}))
                .status,
            200);
  Json after = lines_of(n, "contract", c);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], line["id"]);
  EXPECT_EQ(after[0]["amount"], 360.0);
}
