// Uploads of whole databases, restores with their audit, interrupted
// restores and the reopening of writes.
#include <thread>

#include "tests/cloud_store/cloud_store_fixture.h"

namespace cloud_store_test {
namespace {

using app::services::cloud_store::content_fingerprint;

class CloudRestoreTest : public CloudStoreFixture {
 protected:
  void SetUp() override {
    CloudStoreFixture::SetUp();
    live_ = workspace(WS, "original");
  }
  fs::path live_;
};

// Each bad upload must be refused with the same message by both accept_database and
// restore_database. None of them may change the live content, leave a backup or write an audit
// row.
TEST_F(CloudRestoreTest, BadUploadsAreRefusedAndChangeNothing) {
  // Writes raw bytes with no SQLite structure, for cases that must fail on size or format before
  // any table is read.
  auto write = [this](const std::string& name, const std::string& bytes) {
    fs::path p = tmp_.path() / "uploads" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  CloudStoreLimits limits;
  // With a 64 KiB cap, the "too large" case needs only 65537 bytes, and the "empty" case shows
  // that zero bytes also fails the size check.
  limits.max_database_bytes = 64 * 1024;
  open_store(limits);
  // Only the "digest" case passes a sha256, 64 zeros that cannot match the file. An empty sha256
  // means no digest is compared, as the accepted uploads in later tests show.
  struct Case {
    std::string label;
    fs::path file;
    std::string sha256, error;
  } cases[] = {
      {"missing", tmp_.path() / "uploads" / "none.db", "", "上传的数据库不存在"},
      {"empty", write("empty.db", ""), "", "上传的数据库大小不符合要求"},
      {"too large", write("large.db", std::string(64 * 1024 + 1, 'x')), "", "上传的数据库大小不符合要求"},
      {"digest", upload("digest.db", {WS}, "new"), std::string(64, '0'), "上传数据校验失败"},
      {"not sqlite", write("text.db", "SQLite format 2 and more text"), "", "数据库完整性检查失败"},
      {"no companies", tmp_.path() / "uploads" / "plain.db", "", "上传数据库缺少公司工作空间结构"},
      {"two workspaces", upload("two.db", {WS, OTHER_WS}, "new"), "", "上传数据库与当前工作空间不一致"},
      {"other workspace", upload("other.db", {OTHER_WS}, "new"), "", "上传数据库与当前工作空间不一致"},
      {"no rows", upload("none-rows.db", {}, "new"), "", "上传数据库与当前工作空间不一致"},
      {"legacy id", upload("legacy.db", {"legacy-company-1"}, "new"), "", "上传数据库与当前工作空间不一致"},
  };
  {
    // The plain.db case holds only a path, so its file is made here, before the loop reads it. It
    // is a real database with a probe table but no customer_companies.
    app::db::Connection conn(cases[5].file);  // a database without the companies table
    conn.exec_script("CREATE TABLE probe (note TEXT); INSERT INTO probe VALUES ('new');");
  }
  // As upload() does after writing, the pool for this file is drained before the store reads it.
  app::db::drain_pool(cases[5].file);
  // Taken before the loop, so the check after it shows that no refused case touched the live
  // content.
  std::string before = content_fingerprint(live_);
  for (const auto& c : cases) {
    // The label names the failing case; accept runs with no migration id and restore with an empty
    // actor.
    EXPECT_EQ(store_error([&] { store_->accept_database(WS, c.file, c.sha256, ""); }), c.error) << c.label;
    EXPECT_EQ(store_error([&] { store_->restore_database(WS, c.file, c.sha256, {}); }), c.error) << c.label;
  }
  EXPECT_EQ(content_fingerprint(live_), before);
  // Refusals come before the protective backup, so the backup folder stays empty.
  EXPECT_TRUE(backup_names().empty());
  EXPECT_TRUE(audits().empty());
  // A valid upload with an unknown source type as the fifth argument is refused on the type alone.
  EXPECT_EQ(store_error([&] { store_->restore_database(WS, upload("t.db", {WS}, "n"), "", {}, "disk"); }),
            "恢复来源类型无效");
  // That refusal also writes no audit row.
  EXPECT_TRUE(audits().empty());
  // No refusal leaves a freeze behind.
  EXPECT_EQ(write_refusal(*store_, WS), "granted");
  expect_all_sound();
}

// An accept needs a freeze held by the same migration id. It then keeps the original as a
// protective backup and replaces the live database with the upload.
TEST_F(CloudRestoreTest, AcceptedUploadReplacesTheDatabaseAfterAProtectiveBackup) {
  fs::path file = upload("first.db", {app::to_upper(WS)}, "uploaded");
  std::string sha = app::sha256_file_hex(file);
  // Without a freeze owned by "m-1", the upload is refused as clashing with other maintenance.
  EXPECT_EQ(store_error([&] { store_->accept_database(WS, file, sha, "m-1"); }),
            "当前工作空间正在执行其他维护，不能导入数据库");
  store_->set_write_frozen(WS, true, "m-1");
  // The digest given in upper case still matches; the response and the control row carry the form
  // sha256_file_hex returned.
  app::Json out = store_->accept_database(WS, file, app::to_upper(sha), "m-1");
  EXPECT_EQ(out["status"], "ready");
  EXPECT_EQ(out["sha256"], sha);
  EXPECT_EQ(note_of(live_), "uploaded");
  // Equal fingerprints mean the whole content was replaced, not just the probe note.
  EXPECT_EQ(content_fingerprint(live_), content_fingerprint(file));
  std::string protected_name = out["protected_backup"];
  // Exactly one backup exists, and it is the protective one named in the response.
  EXPECT_EQ(backup_names(), std::vector<std::string>{protected_name});
  EXPECT_EQ(note_of(backups() / protected_name), "original");
  EXPECT_EQ(control_row().get_text("last_import_sha256"), sha);
  EXPECT_FALSE(control_row().get_text("last_import_at").empty());
  // No staging file is left beside the live database.
  EXPECT_FALSE(fs::exists(live_.parent_path() / "project_settlement.db.replacing"));
  expect_all_sound();
}

// A lease admitted before the freeze keeps running. The accept waits restore_wait for it and gives
// up without touching anything.
TEST_F(CloudRestoreTest, AnUploadWaitsForTheWritesAdmittedBeforeTheMigrationFroze) {
  CloudStoreLimits limits;
  // A short wait keeps the refusal quick.
  limits.restore_wait = std::chrono::milliseconds(30);
  open_store(limits);
  // Taken while writes are open, so it is admitted before the migration freezes.
  auto lease = store_->begin_business_write(WS);
  store_->set_write_frozen(WS, true, "m-1");
  // New writes are now refused, with the migration as owner.
  EXPECT_EQ(write_refusal(*store_, WS), "frozen:migration");
  fs::path file = upload("migrated.db", {WS}, "uploaded");
  EXPECT_EQ(store_error([&] { store_->accept_database(WS, file, "", "m-1"); }),
            "仍有数据正在保存，暂时不能导入数据库，请稍后重试");
  // The timed-out accept made no change and no protective backup.
  EXPECT_EQ(note_of(live_), "original");
  EXPECT_TRUE(backup_names().empty());
  // Once the lease ends, the same accept under the same freeze succeeds.
  lease.release();
  store_->accept_database(WS, file, "", "m-1");
  EXPECT_EQ(note_of(live_), "uploaded");
  auto verified = store_->verified_database(WS);
  EXPECT_EQ(verified.path, live_);
  // verified_database reports the content fingerprint of the upload, not the file digest that
  // accept_database returned.
  EXPECT_EQ(verified.status["sha256"], content_fingerprint(file));
}

// The page-size rewrite makes an upload that passes validation but cannot be written. Accept keeps
// the original, and restore rolls back and says so in its message and audit row.
TEST_F(CloudRestoreTest, AnUploadOfAnotherPageSizeIsRefusedAndTheOriginalKept) {
  fs::path file = upload("pages.db", {WS}, "uploaded");
  app::services::storage::rewrite_page_size(file, 8192);
  std::string before = content_fingerprint(live_);
  EXPECT_EQ(store_error([&] { store_->accept_database(WS, file, "", ""); }),
            "上传的数据库无法写入云端，原数据已保留");
  EXPECT_EQ(content_fingerprint(live_), before);
  // Restore goes further than accept: it reports a rollback, and the audit row records it.
  EXPECT_EQ(store_error([&] { store_->restore_database(WS, file, "", {}); }), "恢复失败，已安全恢复到操作前数据");
  EXPECT_EQ(content_fingerprint(live_), before);
  EXPECT_EQ(audits().back().get_text("status"), "rolled_back");
  // After the rollback, writes reopen.
  EXPECT_EQ(write_refusal(*store_, WS), "granted");
  expect_all_sound();
}

// The upload stays in rollback-journal (DELETE) mode rather than WAL.
TEST_F(CloudRestoreTest, ARollbackJournalUploadRestoresWithMatchingFingerprints) {
  fs::path file = upload("restore.db", {WS}, "restored", /*wal=*/false);
  std::string before = content_fingerprint(live_);
  // The actor is an account id, an address and an agent; only the account id is checked below.
  RestoreActor actor{"acc-1", "10.0.0.1", "browser"};
  app::Json out = store_->restore_database(WS, file, app::sha256_file_hex(file), actor);
  EXPECT_EQ(out["status"], "ready");
  EXPECT_EQ(out["message"], "云端数据库已安全恢复");
  // A successful restore leaves writes open and nothing to resume.
  EXPECT_EQ(out["write_frozen"], false);
  EXPECT_EQ(out["restore_status"], "success");
  EXPECT_EQ(out["restore_message"], "云端数据库已安全恢复");
  EXPECT_EQ(out["can_resume_writes"], false);
  // The response does not expose the server path of the database.
  EXPECT_FALSE(out.contains("database_path"));
  EXPECT_EQ(note_of(live_), "restored");
  auto rows = audits();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text("status"), "success");
  EXPECT_EQ(rows[0].get_text("phase"), "completed");
  EXPECT_EQ(rows[0].get_text("source_type"), "upload");
  // Uploads get a fixed source name, not the uploaded file's name.
  EXPECT_EQ(rows[0].get_text("source_name"), "uploaded_database");
  EXPECT_EQ(rows[0].get_text("actor_account_id"), "acc-1");
  // before_sha256 is the live fingerprint before the restore, and target_sha256 is the fingerprint
  // after it.
  EXPECT_EQ(rows[0].get_text("before_sha256"), before);
  EXPECT_EQ(rows[0].get_text("target_sha256"), content_fingerprint(live_));
  EXPECT_EQ(rows[0].get_text("protected_backup"), out["protected_backup"]);
  EXPECT_FALSE(rows[0].is_null("finished_at"));
  // The protective backup holds the content that was live before the restore.
  EXPECT_EQ(note_of(backups() / out["protected_backup"].get<std::string>()), "original");
  EXPECT_EQ(write_refusal(*store_, WS), "granted");
  EXPECT_EQ(control_row().get_int("write_frozen"), 0);
  expect_all_sound();
}

TEST_F(CloudRestoreTest, ARestoreThatFailsMidWayPutsTheOriginalBack) {
  // The hook throws at one phase per pass, once while replacing and once while verifying.
  for (const char* failing : {"replacing", "verifying"}) {
    CloudStoreLimits limits;
    limits.on_restore_phase = [failing](std::string_view phase) {
      if (phase == failing) throw std::runtime_error(std::string("disk fault while ") + failing);
    };
    // Reopening the store installs the new hook. live_ carries over between passes, which is why
    // `before` is taken fresh each time.
    open_store(limits);
    std::string before = content_fingerprint(live_);
    fs::path file = upload(std::string(failing) + ".db", {WS}, "restored");
    EXPECT_EQ(store_error([&] { store_->restore_database(WS, file, "", {}); }), "恢复失败，已安全恢复到操作前数据");
    EXPECT_EQ(content_fingerprint(live_), before) << failing;
    EXPECT_EQ(note_of(live_), "original");
    auto row = audits().back();
    EXPECT_EQ(row.get_text("status"), "rolled_back");
    EXPECT_EQ(row.get_text("phase"), "rolled_back");
    // The hook's exception text is stored verbatim as the error summary.
    EXPECT_EQ(row.get_text("error_summary"), std::string("disk fault while ") + failing);
    EXPECT_FALSE(row.is_null("finished_at"));
    EXPECT_EQ(write_refusal(*store_, WS), "granted");
    // recovery_status keeps reporting the rollback message after the call has returned.
    EXPECT_EQ(store_->recovery_status(WS)["restore_message"], "恢复失败，已安全恢复到操作前数据");
  }
  expect_all_sound();
}

// The hook deletes every protective backup and then fails verification, so the rollback cannot be
// proven. The restore ends as failed_locked, with writes frozen under a restore owner.
TEST_F(CloudRestoreTest, ARollbackThatCannotBeProvenKeepsWritesPaused) {
  CloudStoreLimits limits;
  // Captures the fixture, so backup_names() sees the backups the restore has just made.
  limits.on_restore_phase = [this](std::string_view phase) {
    if (phase != "verifying") return;
    for (const auto& name : backup_names()) fs::remove(backups() / name);  // the protective copy is lost
    throw std::runtime_error("verification fault");
  };
  open_store(limits);
  fs::path file = upload("lost.db", {WS}, "restored");
  EXPECT_EQ(store_error([&] { store_->restore_database(WS, file, "", {}); }),
            "恢复失败且无法确认回退结果，为保护数据已暂停写入");
  auto row = audits().back();
  EXPECT_EQ(row.get_text("status"), "failed_locked");
  EXPECT_EQ(row.get_text("phase"), "rollback_failed");
  // rfind at position 0 is a prefix test: the summary starts with the original fault, followed by
  // the rollback's own cause.
  EXPECT_EQ(row.get_text("error_summary").rfind("verification fault; rollback: ", 0), 0u) << row.get_text("error_summary");
  EXPECT_EQ(write_refusal(*store_, WS), "frozen:restore");
  app::Json recovery = store_->recovery_status(WS);
  // true means inspect_and_resume_writes may now be tried.
  EXPECT_EQ(recovery["can_resume_writes"], true);
  EXPECT_EQ(recovery["restore_message"], "为保护数据，写入仍保持暂停");

  // The live file holds the restored data, which matches the target fingerprint.
  app::Json resumed = store_->inspect_and_resume_writes(WS, {"admin-1", "", ""});
  // The live content matches the recorded target fingerprint, so the resume is classed as
  // recovered_target.
  EXPECT_EQ(resumed["restore_status"], "recovered_target");
  EXPECT_EQ(resumed["can_resume_writes"], false);
  EXPECT_EQ(note_of(live_), "restored");
  EXPECT_EQ(write_refusal(*store_, WS), "granted");
  expect_all_sound();
}

// Three before_restore backups are taken at 10:00 UTC on 1, 2 and 3 March. Restoring the oldest
// makes a new protective backup, and retention then retires the oldest. The restore still succeeds
// because it staged the oldest first.
TEST_F(CloudRestoreTest, RestoringTheOldestProtectiveBackupSurvivesItsOwnRetention) {
  workspace(WS, "oldest");
  store_->create_backup(WS, "before_restore", utc(2026, 3, 1));
  workspace(WS, "middle");
  store_->create_backup(WS, "before_restore", utc(2026, 3, 2));
  workspace(WS, "newest");
  store_->create_backup(WS, "before_restore", utc(2026, 3, 3));
  // The name is built from the backup kind and utc(2026, 3, 1) with its default 10:00:00, giving
  // 20260301_100000 and then zero microseconds.
  std::string oldest = "project_settlement_cloud_before_restore_20260301_100000_000000.db";
  app::Json out = store_->restore_backup(WS, oldest, {});
  EXPECT_EQ(out["restored_backup"], oldest);
  EXPECT_EQ(note_of(live_), "oldest");
  EXPECT_FALSE(fs::exists(backups() / oldest));  // retired by the protective backup, after it was staged
  auto row = audits().back();
  EXPECT_EQ(row.get_text("status"), "success");
  EXPECT_EQ(row.get_text("source_type"), "backup");
  EXPECT_EQ(row.get_text("source_name"), oldest);
  // The new protective backup holds "newest", the content that was live just before the restore.
  EXPECT_EQ(note_of(backups() / out["protected_backup"].get<std::string>()), "newest");
  expect_all_sound();
}

// A 20 s wait is long enough that the restore can only finish once the lease below is released.
TEST_F(CloudRestoreTest, ARestoreWaitsForTheWriteInFlight) {
  CloudStoreLimits limits;
  limits.restore_wait = std::chrono::milliseconds(20000);
  open_store(limits);
  auto lease = store_->begin_business_write(WS);
  fs::path file = upload("wait.db", {WS}, "restored");
  std::string result;
  // The restore runs on its own thread, and `result` gets its error message or "". The loop after
  // this spins until the coordinator closes WS's gate, which shows the restore has started
  // waiting.
  std::thread restore([&] { result = store_error([&] { store_->restore_database(WS, file, "", {}); }); });
  while (!store_->coordinator().gate_closed(WS)) std::this_thread::yield();
  // While the restore waits, writes are refused for the restore.
  EXPECT_EQ(write_refusal(*store_, WS), "frozen:restore");
  // While it waits, the audit row already exists with status "waiting".
  EXPECT_EQ(audits().back().get_text("status"), "waiting");
  EXPECT_EQ(store_->recovery_status(WS)["restore_message"], "正在等待其他保存完成");
  EXPECT_EQ(store_->recovery_status(WS)["maintenance_type"], "restore");
  EXPECT_EQ(note_of(live_), "original");
  // Releasing the lease lets the waiting restore go on; join comes before `result` is read.
  lease.release();
  restore.join();
  EXPECT_EQ(result, "");
  EXPECT_EQ(note_of(live_), "restored");
  EXPECT_EQ(write_refusal(*store_, WS), "granted");
}

// With only 30 ms to wait and a lease held, the restore is cancelled. Its freeze is lifted, both
// in the gate and in the control row.
TEST_F(CloudRestoreTest, ARestoreWhoseWaitRunsOutIsCancelledAndWritesReopen) {
  CloudStoreLimits limits;
  limits.restore_wait = std::chrono::milliseconds(30);
  open_store(limits);
  auto lease = store_->begin_business_write(WS);
  fs::path file = upload("late.db", {WS}, "restored");
  EXPECT_EQ(store_error([&] { store_->restore_database(WS, file, "", {}); }),
            "仍有数据正在保存，本次恢复已取消，请稍后重试");
  auto row = audits().back();
  EXPECT_EQ(row.get_text("status"), "cancelled_timeout");
  EXPECT_EQ(row.get_text("phase"), "waiting_for_writes");
  EXPECT_EQ(row.get_text("error_summary"), "active writes did not finish before timeout");
  EXPECT_EQ(note_of(live_), "original");
  EXPECT_EQ(write_refusal(*store_, WS), "granted");
  EXPECT_EQ(control_row().get_int("write_frozen"), 0);
  // The lease is released only after the checks, so reopening writes does not depend on it.
  lease.release();
}

// A restore meeting a migration freeze is rejected busy. It still leaves an audit row, and the
// migration keeps its freeze and owner.
TEST_F(CloudRestoreTest, ARestoreDuringAMigrationIsRejectedBusy) {
  store_->set_write_frozen(WS, true, "m-1");
  fs::path file = upload("busy.db", {WS}, "restored");
  EXPECT_EQ(store_error([&] { store_->restore_database(WS, file, "", {}); }),
            "当前工作空间正在执行其他维护，不能改变写入状态");
  auto row = audits().back();
  EXPECT_EQ(row.get_text("status"), "rejected_busy");
  EXPECT_EQ(row.get_text("phase"), "freeze_rejected");
  EXPECT_EQ(note_of(live_), "original");
  EXPECT_EQ(control_row().get_text("freeze_owner_id"), "m-1");
  EXPECT_EQ(write_refusal(*store_, WS), "frozen:migration");
}

// Two crashes are simulated. WS has an audit row stuck in "restoring" under a restore freeze.
// OTHER_WS has a restore freeze with no audit row.
TEST_F(CloudRestoreTest, AnInterruptedRestoreKeepsWritesPausedUntilTheDatabaseIsProven) {
  fs::path file = upload("target.db", {WS}, "restored");
  std::string before = content_fingerprint(live_);
  std::string target = content_fingerprint(file);
  // A restore left in "restoring" and one whose audit row never got written.
  sql("INSERT INTO cloud_restore_audit_logs (operation_id, workspace_id, source_type, status, phase, before_sha256, "
      "target_sha256, started_at) VALUES ('op-1', ?, 'upload', 'restoring', 'replacing', ?, ?, '2026-03-01')",
      {WS, before, target});
  // Has no WHERE clause, which is safe only because OTHER_WS is created afterwards, so only WS's
  // row exists.
  sql("UPDATE cloud_workspaces SET write_frozen = 1, freeze_owner_type = 'restore', freeze_owner_id = 'op-1'");
  workspace(OTHER_WS);
  sql("UPDATE cloud_workspaces SET write_frozen = 1, freeze_owner_type = 'restore', freeze_owner_id = 'op-2' "
      "WHERE workspace_id = ?",
      {OTHER_WS});
  // Both workspaces are marked. A second call finds nothing left to mark.
  EXPECT_EQ(store_->mark_interrupted_restores(), 2);
  EXPECT_EQ(store_->mark_interrupted_restores(), 0);
  auto row = audits().back();
  EXPECT_EQ(row.get_text("status"), "interrupted");
  EXPECT_EQ(row.get_text("phase"), "startup_check");
  EXPECT_EQ(row.get_text("error_summary"), "restore process ended before write gate reopened");
  // OTHER_WS had no row, so marking inserts one with a fixed source name.
  auto inserted = audits(OTHER_WS);
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].get_text("source_name"), "interrupted_restore");
  EXPECT_EQ(inserted[0].get_text("status"), "interrupted");
  // Marking leaves writes frozen under the restore owner.
  EXPECT_EQ(write_refusal(*store_, WS), "frozen:restore");

  app::Json recovery = store_->recovery_status(WS);
  EXPECT_EQ(recovery["write_frozen"], true);
  EXPECT_EQ(recovery["can_resume_writes"], true);
  EXPECT_EQ(recovery["restore_message"], "为保护数据，写入仍保持暂停");

  // A database that matches neither fingerprint stays paused.
  workspace(WS, "changed by hand");
  // The resume attempts below run as this actor.
  RestoreActor actor{"admin-1", "10.0.0.9", "browser"};
  // Live content matching neither before_sha256 nor target_sha256 is refused, and the attempt is
  // logged as resume_rejected.
  EXPECT_EQ(store_error([&] { store_->inspect_and_resume_writes(WS, actor); }),
            "当前数据库与已记录的安全指纹不一致，仍保持暂停写入");
  EXPECT_EQ(audits().back().get_text("phase"), "resume_rejected");
  EXPECT_EQ(write_refusal(*store_, WS), "frozen:restore");

  // Put the target content in place: the resume check accepts it.
  sql("UPDATE cloud_workspaces SET write_frozen = 0, freeze_owner_type = '', freeze_owner_id = '' WHERE workspace_id = ?",
      {WS});
  // accept_database needs a freeze by its own migration, so the restore freeze cleared above is
  // replaced by "m-tmp" just long enough to install the target content.
  store_->set_write_frozen(WS, true, "m-tmp");
  store_->accept_database(WS, file, "", "m-tmp");
  // Hands the freeze back to op-1 and clears the migration id, so the workspace looks like the
  // interrupted restore again.
  sql("UPDATE cloud_workspaces SET migration_id = '', freeze_owner_type = 'restore', freeze_owner_id = 'op-1' "
      "WHERE workspace_id = ?",
      {WS});
  // The live content now matches target_sha256, so writes reopen and the resumer is recorded on
  // the audit row.
  app::Json resumed = store_->inspect_and_resume_writes(WS, actor);
  EXPECT_EQ(resumed["message"], "数据库检查通过，已恢复写入");
  EXPECT_EQ(resumed["write_frozen"], false);
  row = audits().back();
  EXPECT_EQ(row.get_text("status"), "recovered_target");
  EXPECT_EQ(row.get_text("phase"), "resume_verified");
  EXPECT_EQ(row.get_text("resume_actor_account_id"), "admin-1");
  EXPECT_FALSE(row.is_null("resume_checked_at"));
  EXPECT_EQ(write_refusal(*store_, WS), "granted");
  // With no restore freeze left, a second resume has nothing to check.
  EXPECT_EQ(store_error([&] { store_->inspect_and_resume_writes(WS, actor); }), "当前没有需要检查的恢复暂停状态");
  expect_all_sound();
}

// Resuming needs a restore-owned freeze whose audit row allows it. A migration owner, a row still
// "restoring" and a missing row are refused. failed_locked succeeds, and then a write in flight
// blocks the resume.
TEST_F(CloudRestoreTest, ResumingNeedsAPausedRestoreAndNoWriteInFlight) {
  struct Case {
    std::string owner_type, audit_status, error;
  } cases[] = {
      {"migration", "", "当前没有需要检查的恢复暂停状态"},
      {"restore", "restoring", "当前恢复状态不允许重新开放写入"},
      {"restore", "", "当前恢复状态不允许重新开放写入"},
      {"restore", "failed_locked", ""},
  };
  // Stored as before_sha256, so the failed_locked case, whose live content is unchanged, resumes
  // as recovered_original.
  std::string before = content_fingerprint(live_);
  int n = 0;
  for (const auto& c : cases) {
    // Each case freezes under its own operation id, op-1 to op-4.
    std::string op = "op-" + std::to_string(++n);
    // Cases with an empty status get no audit row, which tests a restore freeze that has no audit
    // record.
    if (!c.audit_status.empty())
      sql("INSERT INTO cloud_restore_audit_logs (operation_id, workspace_id, source_type, status, before_sha256, "
          "started_at) VALUES (?, ?, 'upload', ?, ?, '2026-03-01')",
          {op, WS, c.audit_status, before});
    // Has no WHERE clause; only WS exists in this test.
    sql("UPDATE cloud_workspaces SET write_frozen = 1, freeze_owner_type = ?, freeze_owner_id = ?",
        {c.owner_type, op});
    EXPECT_EQ(store_error([&] { store_->inspect_and_resume_writes(WS, {}); }), c.error) << op;
  }
  EXPECT_EQ(audits().back().get_text("status"), "recovered_original");
  // Taken after op-4's resume reopened writes; the freeze below then catches it in flight.
  auto lease = store_->begin_business_write(WS);
  sql("UPDATE cloud_workspaces SET write_frozen = 1, freeze_owner_type = 'restore', freeze_owner_id = 'op-4'");
  EXPECT_EQ(store_error([&] { store_->inspect_and_resume_writes(WS, {}); }), "仍有数据正在保存，暂时不能恢复写入");
}

}  // namespace
}  // namespace cloud_store_test
