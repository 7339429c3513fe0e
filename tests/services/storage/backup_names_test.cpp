// Backup file names: cleaning of company codes and names, building names,
// and reading new, older and start-up names back.
#include <gtest/gtest.h>

#include "app/services/storage/backup_names.h"

using namespace app::services::storage;

TEST(BackupNames, CleaningReplacesPathCharactersRemovesBlanksAndCutsByCharacters) {
  struct Case {
    std::string raw;
    size_t max;
    std::string expected;
  };
  // Each "甲" is three bytes in UTF-8, so forty of them make 120 bytes. The expected 36-character
  // result is the first 108 bytes (36 * 3), which shows the limit counts characters and never cuts
  // inside one.
  const std::string forty_han = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "甲";
    return s;
  }();
  const std::string thirty_six_han = forty_han.substr(0, 36 * 3);
  for (const Case& c : {
           Case{"A/B", 32, "A_B"},
           Case{"a<b>c:d\"e\\f|g?h*i", 32, "a_b_c_d_e_f_g_h_i"},
           Case{" 甲 乙\u3000公司\u00a0 ", 36, "甲乙公司"},
           Case{"..__x_y__..", 32, "x_y"},
           Case{"\tX", 32, "X"},  // the tab becomes "_" and is then stripped
           Case{"a\x01" "b", 32, "a_b"},
           Case{forty_han, 36, thirty_six_han},
           Case{"abcdefghijklmnopqrstuvwxyz0123456789", 32, "abcdefghijklmnopqrstuvwxyz012345"},
           Case{" . _ ", 32, ""},
       }) {
    // Streaming c.raw into the failure message names the case that failed inside the loop.
    EXPECT_EQ(clean_name_part(c.raw, c.max), c.expected) << c.raw;
  }
}

// A code or name that is missing, or empty after cleaning, falls back to one built from the id:
// "COMPANY-7" for a code and "公司7" for a name. A present value is cleaned like any other name
// part, so " C-01 " becomes "C-01" and "甲/乙" becomes "甲_乙".
TEST(BackupNames, MissingOrEmptyCompanyValuesFallBackToTheId) {
  EXPECT_EQ(company_code_part(std::string(""), 7), "COMPANY-7");
  EXPECT_EQ(company_code_part(std::nullopt, 7), "COMPANY-7");
  EXPECT_EQ(company_code_part(std::string(" C-01 "), 7), "C-01");
  EXPECT_EQ(company_name_part(std::string("甲/乙"), 7), "甲_乙");
  EXPECT_EQ(company_name_part(std::string("  "), 7), "公司7");
  EXPECT_EQ(company_name_part(std::nullopt, 12), "公司12");
}

// Suffix 1 adds nothing to the name, while suffix 2 inserts "_2" after the kind label and before
// ".db". The name stamp drops the seconds, so "2026-01-31T10:07:00" becomes "2026-01-31_10-07". An
// unknown kind code gives nullptr rather than a default.
TEST(BackupNames, NewNamesCarryTheSuffixAfterTheLabel) {
  const BackupKind& manual = *kind_by_code("manual");
  EXPECT_EQ(backup_file_name("C1", "甲公司", "2026-03-05_10-30", manual, 1), "C1_甲公司_2026-03-05_10-30_手动备份.db");
  EXPECT_EQ(backup_file_name("C1", "甲公司", "2026-03-05_10-30", manual, 2), "C1_甲公司_2026-03-05_10-30_手动备份_2.db");
  EXPECT_EQ(name_stamp_from_created_at("2026-01-31T10:07:00"), "2026-01-31_10-07");
  EXPECT_EQ(kind_by_code("weekly"), nullptr);
}

TEST(BackupNames, ParsingReadsNewOlderAndOtherNames) {
  // The parts are read from the end: suffix "_3", then the kind label, then the minute stamp.
  // Underscores left inside the code "C_1" and the name "甲_公司" therefore still parse, and
  // created_at gains ":00" seconds.
  auto fresh = parse_backup_name("C_1_甲_公司_2026-03-05_10-30_恢复前保护_3.db");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->style, NameStyle::New);
  EXPECT_EQ(fresh->kind, "before_restore");
  EXPECT_EQ(fresh->location, "local");
  EXPECT_EQ(fresh->created_at, "2026-03-05T10:30:00");
  EXPECT_EQ(fresh->suffix, 3);

  // The older pattern is company_<id>_<location>_<kind>_<yyyymmdd>_<hhmmss>.db, and it keeps full
  // seconds in created_at.
  auto older = parse_backup_name("company_12_cloud_before_restore_20250102_030405.db");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->style, NameStyle::Older);
  EXPECT_EQ(older->kind, "before_restore");
  EXPECT_EQ(older->location, "cloud");
  EXPECT_EQ(older->company_id, 12);
  EXPECT_EQ(older->created_at, "2025-01-02T03:04:05");

  // A start-up copy counts as a manual backup with no time taken from its name.
  auto other = parse_backup_name("project_settlement_startup_20260305_101500_123456.db");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->style, NameStyle::StartupOrOther);
  EXPECT_EQ(other->kind, "manual");
  EXPECT_TRUE(other->created_at.empty());

  // These names are refused: an unrelated name, an unknown kind label, a trailing ".tmp", a
  // non-numeric company id and a partial temporary.
  for (const char* not_backup : {"notes.db", "C1_甲_2026-03-05_10-30_周备份.db", "C1_甲_2026-03-05_10-30_手动备份.db.tmp",
                                 "company_x_local_daily_20250102_030405.db", ".manual.abc.partial"})
    EXPECT_FALSE(parse_backup_name(not_backup)) << not_backup;
}

// Setting tm_isdst to -1 lets mktime work out daylight saving, so the moment is 08:09:10 local
// time. The 42 microseconds appear zero-padded to six digits. startup_copy_day gives back the
// yyyymmdd of such a name and nothing for any other name.
TEST(BackupNames, StartupCopyNamesCarryTheDayAndMicroseconds) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 8;
  tm.tm_min = 9;
  tm.tm_sec = 10;
  tm.tm_isdst = -1;
  Moment m = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(42);
  EXPECT_EQ(startup_copy_name(m), "project_settlement_startup_20260305_080910_000042.db");
  EXPECT_EQ(startup_copy_day(startup_copy_name(m)), "20260305");
  EXPECT_FALSE(startup_copy_day("project_settlement_20260305.db"));
  EXPECT_EQ(local_day(m), "20260305");
}
