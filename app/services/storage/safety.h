#pragma once
// The company administrator's data-safety operations on the request's
// database (the selected workspace database, else the main database): local
// information, the backup list with today's daily copy, manual backups,
// restore after a password check, the backups folder and the migration note.
//
// Every operation requires the company super-administrator (403
// "仅公司超级管理员可操作"); catalogue failures answer 409 for the list and
// manual backup and 400 for restore.
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::storage {

using identity::CurrentUser;

Json safety_local_info(const CurrentUser& user);
Json safety_list_backups(const CurrentUser& user);
Json safety_create_backup(const CurrentUser& user);
Json safety_restore_backup(const CurrentUser& user, const std::string& file_name, const std::string& password);
Json safety_open_backup_folder(const CurrentUser& user);
Json safety_migration_note(const CurrentUser& user);

}  // namespace app::services::storage
