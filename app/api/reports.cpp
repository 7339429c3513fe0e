/*
 * Registers /api/reports: a report list, CSV export of a named report, a custom CSV built from
 * chosen sections, and two XLSX workbook exports. Handlers pull optional values out of the
 * validated JSON with small helpers that turn a wrong type into std::nullopt. They then hand those
 * values, with the current user, to the export service. CSV answers use a fixed UTF-8 text media
 * type. Workbook answers go through workbook_response, which carries the service's download name
 * and plain name.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/core/strings.h"
#include "app/services/exports/reports.h"
#include "app/services/exports/workbook_exports.h"

namespace app::api {

using namespace http;

namespace {

// Only an integer JSON value counts; e.g. 7 gives 7, while null or the string "7" gives nullopt.
std::optional<int64_t> optional_id(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

template <class T>
std::optional<std::vector<T>> optional_list(const Json& v) {
  // Anything but an array, including the null default, gives nullopt; an array is converted whole
  // to std::vector<T>.
  if (!v.is_array()) return std::nullopt;
  return v.get<std::vector<T>>();
}

// A body field that may be left out or sent as null (null when left out).
Field optional_or_null(Field f) {
  // with_default(Json()) makes an omitted field arrive as null, and is_nullable lets an explicit
  // null pass, so handlers see null in both cases and the helpers above turn it into nullopt.
  f = std::move(f).with_default(Json());
  f.is_nullable = true;
  return f;
}

Response workbook_response(services::exports::WorkbookFile file) {
  return Response::attachment(std::move(file.content), file.download_name, services::exports::XLSX_MEDIA_TYPE,
                              file.plain_name);
}

}  // namespace

void register_report_routes(Router& r) {
  r.get(
      "/api/reports", permission("REPORT", "VIEW"),
      [](Request&) { return Response::json(services::exports::report_list()); });
  // "/api/reports/{report_code}.csv": the frame's path parameters run to the
  // next slash, so the file name is taken whole and its ".csv" checked here.
  r.get(
      "/api/reports/{report_file}", permission("REPORT", "EXPORT"),
      [](Request& req) {
        const std::string file = req.arg_text("report_file");
        // The size check rejects a bare ".csv", which would leave an empty report code; e.g.
        // "cost.csv" yields code "cost", while "cost.txt" answers 404.
        if (!ends_with(file, ".csv") || file.size() == 4) return Response::json({{"detail", "Not Found"}}, 404);
        auto report = services::exports::export_report(file.substr(0, file.size() - 4), current_user(req),
                                                       optional_id(req.arg("project_id")));
        return Response::attachment(std::move(report.content), report.file_name, "text/csv; charset=utf-8");
      },
      {Field::path("report_file", FieldType::String).required(),
       Field::query("project_id", FieldType::Integer)});
  r.post(
      "/api/reports/custom.csv", permission("REPORT", "EXPORT"),
      [](Request& req) {
        std::vector<std::string> sections;
        // Each section is read as a string; the declared field caps the array at 100 items of at
        // most 64 characters.
        for (const auto& s : req.json["sections"]) sections.push_back(s.get<std::string>());
        // A title that is present but not a string is passed on as an empty string.
        const Json& title = req.json.contains("title") ? req.json["title"] : Json();
        std::string content = services::exports::export_custom_report(
            current_user(req), optional_id(req.json.value("project_id", Json())),
            title.is_string() ? title.get<std::string>() : std::string(), sections);
        return Response::attachment(std::move(content), "custom-report.csv", "text/csv; charset=utf-8");
      },
      {optional_or_null(Field::body("project_id", FieldType::Integer)),
       Field::body("title", FieldType::String).max_length(200).with_default("自定义报表"),
       Field::body("sections", FieldType::Array).required().max_length(100).items(Field::of(FieldType::String).max_length(64))});
  r.post(
      "/api/reports/project-package.xlsx", permission("REPORT", "EXPORT"),
      [](Request& req) {
        // project_ids is required, so it is read directly; a null or omitted sheet_keys reaches
        // the service as nullopt.
        return workbook_response(services::exports::export_project_package(
            current_user(req), req.json["project_ids"].get<std::vector<int64_t>>(),
            optional_list<std::string>(req.json.value("sheet_keys", Json()))));
      },
      {Field::body("project_ids", FieldType::Array).required().items(Field::of(FieldType::Integer)),
       optional_or_null(Field::body("sheet_keys", FieldType::Array).items(Field::of(FieldType::String).max_length(64)))});
  r.post(
      "/api/reports/project-workbook.xlsx", permission("REPORT", "EXPORT"),
      [](Request& req) {
        // A null or omitted record_ids passes nullopt; an array passes exactly the listed ids.
        return workbook_response(services::exports::export_project_workbook(
            current_user(req), req.json["project_id"].get<int64_t>(), req.json["sheet_key"].get<std::string>(),
            optional_list<int64_t>(req.json.value("record_ids", Json()))));
      },
      {Field::body("project_id", FieldType::Integer).required(),
       Field::body("sheet_key", FieldType::String).required().max_length(64),
       optional_or_null(Field::body("record_ids", FieldType::Array).items(Field::of(FieldType::Integer)))});
}

}  // namespace app::api
