#pragma once
// A company's settings for its projects: the contract types with their
// stamp-tax item and rate, the options offered for a project's contracting
// mode and project type, and the tax defaults a new project starts from.
// Rates are percentages in bodies and answers, fractions in the tables.
//
// Reading is open to every person of a company (403 "仅客户公司用户可操作"
// without one); changes are the company administrator's (403
// "仅公司超级管理员可操作", and the live administrator check). Every change is
// one transaction followed by its audit entry; a refused change (400 or 404
// with the messages below) writes nothing. Thread-safe.
#include <cstdint>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::settings {

using identity::CurrentUser;

// {items}: the built-in types, each replaced in place by the company's row
// of the same direction and type, then the company's other rows.
Json list_contract_types(const CurrentUser& user);
// {id, items}. "合同方向仅支持对上或对下", "合同类型不能为空", "印花税税目不能为空",
// "印花税税率必须是数字", "印花税税率应为0到100之间的百分数"; a second row of
// the same direction and type "该合同类型已经存在，请直接修改" (create) or
// "该合同类型已经存在，请使用已有配置" (update); 404 "合同类型配置不存在".
Json create_contract_type(const CurrentUser& user, const Json& body);
Json update_contract_type(const CurrentUser& user, int64_t setting_id, const Json& body);
// Removes the company's row; the built-in row of the same type shows again.
Json delete_contract_type(const CurrentUser& user, int64_t setting_id);

// {items}: the company's options by group, sort order and id; the built-in
// options the company lacks are added first.
Json list_project_classifications(const CurrentUser& user);
// {id, items}. "项目分类仅支持承接模式或项目类型", "选项名称不能为空",
// "选项名称不能超过50个字", "该选项已存在，请直接修改" (create) /
// "该选项已存在，请使用其他名称" (update); 404 "项目分类选项不存在".
Json create_project_classification(const CurrentUser& user, const Json& body);
Json update_project_classification(const CurrentUser& user, int64_t setting_id, const Json& body);

// The company's defaults for new projects, in percent (the built-in
// defaults when none are saved).
Json get_project_defaults(const CurrentUser& user);
// Saves and answers them. "增值税计税方式无效", "增值税纳税人类型无效",
// "机构所在地类型无效", then "<field>必须是数字" /
// "<field>应为0到100之间的百分数" in the fixed order of the fields.
Json save_project_defaults(const CurrentUser& user, const Json& body);

}  // namespace app::services::settings
