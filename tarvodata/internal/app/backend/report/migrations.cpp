// The report tables and their seed: groups with their names, the built-in presets (their
// queries and layouts come from the edition scripts at every start) and the predefined filters.
#include "platform/core/fmt.h"
#include "tarvodata/internal/app/backend/report/report.h"

namespace tarvodata::internal::app::backend::report {

namespace {

using pkg::postgres::Migration;
using pkg::postgres::TableModel;

// The tables as the first release made them.
TableModel ReportInitial() {
  // The default id calls uuid_generate_v4(), so the uuid-ossp extension must exist before this
  // table. A built-in preset is a row without a team; a team's copy carries its team_id and the
  // preset's id in preset_id. No foreign key ties these columns to other tables.
  return {"reports",
          "CREATE TABLE reports (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, "
          "id uuid DEFAULT uuid_generate_v4(), name varchar(1024) NOT NULL, content jsonb NOT NULL, template text, "
          "team_id uuid, preset_id uuid, version bigint DEFAULT 0, can_be_updated boolean, can_be_deleted boolean, "
          "need_update boolean, group_id uuid, group_name text, PRIMARY KEY (id)); "
          "CREATE INDEX IF NOT EXISTS idx_reports_team_id ON reports (team_id); "
          "CREATE INDEX IF NOT EXISTS idx_reports_preset_id ON reports (preset_id)"};
}
// The column names are quoted because they are also SQL keywords. The table has no key, so nothing
// stops a second row for the same role and report.
TableModel ReportRoleInitial() {
  return {"reports_roles",
          "CREATE TABLE reports_roles (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, "
          "role_id uuid NOT NULL, report_id uuid NOT NULL, \"read\" boolean DEFAULT false, "
          "\"update\" boolean DEFAULT false, \"delete\" boolean DEFAULT false)"};
}
// preset_id is indexed but not unique: the table accepts several filters for one preset, and
// updates by preset touch all of them.
TableModel ReportFilterInitial() {
  return {"reports_filters",
          "CREATE TABLE reports_filters (id uuid DEFAULT uuid_generate_v4(), filter jsonb NOT NULL, user_id uuid, "
          "preset_id uuid, PRIMARY KEY (id)); "
          "CREATE INDEX IF NOT EXISTS idx_reports_filters_user_id ON reports_filters (user_id); "
          "CREATE INDEX IF NOT EXISTS idx_reports_filters_preset_id ON reports_filters (preset_id)"};
}
// Holds no name: the names are in the translations table, one row per language.
TableModel ReportGroupInitial() {
  return {"reports_groups",
          "CREATE TABLE reports_groups (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, "
          "id uuid DEFAULT uuid_generate_v4(), PRIMARY KEY (id))"};
}
// The key allows one name per group and language, which is what lets the seed skip names already
// there. lang holds two characters at most.
TableModel ReportGroupTranslationInitial() {
  return {"reports_groups_translations",
          "CREATE TABLE reports_groups_translations (created_at timestamptz, updated_at timestamptz, "
          "deleted_at timestamptz, group_id uuid, lang varchar(2), translation text NOT NULL, "
          "PRIMARY KEY (group_id, lang))"};
}

// Fixed ids, since seeds are matched by id: a changed value would add a second group beside the
// stored one, and reports would keep pointing at the old id.
constexpr const char* kFaces = "9b4d1ca9-4bbb-4579-83b1-21afaaa5132a";
constexpr const char* kPlates = "68b09156-0fc9-45d4-a6b7-4c80ebe8f857";
constexpr const char* kRetail = "4aac7bff-5062-4317-8caa-b26b6c19f6f6";
constexpr const char* kPPE = "0267c985-d96d-405a-979d-078ead3e5eb8";
constexpr const char* kOther = "4c6865a7-876b-4d14-835c-fa9e521c9853";
constexpr const char* kCovid = "93872d37-6d3b-4f40-bbff-32dd76fef6ee";

// Both names are put between single quotes in SQL without escaping, so they must not contain an
// apostrophe.
struct Group {
  const char* id;
  const char* en;
  const char* ru;
};
const Group kGroups[] = {
    {kFaces, "Face recognition", "Распознавание лиц"},
    {kPlates, "Licence plates recognition", "Распознавание номеров"},
    {kRetail, "Retail", "Розничная торговля"},
    {kPPE, "Personal protective equipment", "Распознавание средств индивидуальной защиты"},
    {kOther, "Other", "Прочее"},
    {kCovid, "COVID-19", "COVID-19"},
};

// The name goes into SQL unescaped, like a group's. The group should be an id from kGroups, as no
// foreign key checks it.
struct Preset {
  const char* id;
  const char* name;
  const char* group;  // nullptr: none
};

// Presets that later steps refer to have a named id; the others have theirs written only in the
// table below.
constexpr const char* kVehiclesOnParking = "285e2164-e305-4dea-8217-7174729e46ba";
constexpr const char* kPeopleTotalCounter = "33f12f32-6db8-47a2-9aa7-b07f51b8699a";
constexpr const char* kVisitors = "00e2b668-af77-458c-acd9-78debc9e94da";
constexpr const char* kDemography = "42b20f41-81e2-429d-bc3a-699b04f22e03";
constexpr const char* kTotalPPE = "685c8ec6-2f2f-4f5c-9a68-796901489e64";
constexpr const char* kEquipment = "4aeba262-c61b-4aa0-aa29-6e7e305cc2b4";
constexpr const char* kLprLists = "68955233-314c-4ba8-946b-be188e5628bf";
constexpr const char* kFacesLists = "71bfe27d-1465-4bb0-b7d4-fb7859c7907c";
constexpr const char* kAlarms = "6661af42-39e6-4266-9744-e50c5c1e0c5a";
constexpr const char* kVisitorsByHour = "9d3fb963-d890-4cc1-be88-07c8ee8cdf2a";
constexpr const char* kVisitorsByDay = "7831eb0c-c6e2-4974-98e9-41694c524348";
constexpr const char* kVisitorsByMonth = "108cf065-5a13-4ef5-8091-f40bf15e55d2";
// Not seeded by any step here: VisitorsCommand uses it to find and delete that report and its
// copies.
constexpr const char* kOldVisitors = "764136d8-ec06-4aab-83b2-a6820176b476";
constexpr const char* kVisitorCountPerDay = "1a8841c5-e0eb-4a66-bdda-4bcc5edec2ed";

// "Vehicles on parking" is listed with its neighbours among the plate reports: the group
// that its first seed named was its own id, which is no group at all.
const Preset kPresets[] = {
    {"0ce5ee9c-a076-49cf-a971-4689439bff86", "Elevated temperature", kCovid},
    {"5811d98e-eb1b-433d-8091-079b13e79c3c", "Social distance violations", kCovid},
    {kFacesLists, "Faces lists", kFaces},
    {"c5335b44-8f38-4c45-ab22-38bb63f6f2b9", "All vehicles", kPlates},
    {kLprLists, "LPR lists", kPlates},
    {kVehiclesOnParking, "Vehicles on parking", kPlates},
    {kAlarms, "Alarms report", kOther},
    {"f493d185-0ef1-410e-8785-d7273fc1a7d7", "Line crossing count", kOther},
    {"29850751-b277-4943-b9cb-d8959fb93ab1", "Face mask absence", kPPE},
    {kEquipment, "Presence or absence of equipment", kPPE},
    {kTotalPPE, "Total PPE violations", kPPE},
    {kDemography, "Demography", kRetail},
    {"68f905ad-f247-4d78-b3c7-f781f2d3caa1", "Export people count", kRetail},
    {kPeopleTotalCounter, "People total counter", kRetail},
    {"74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa", "Queue length", kRetail},
    {kVisitors, "Visitors", kRetail},
    {"96205ba9-211e-4277-a746-601f5d488291", "Visitors table", kRetail},
};
// Kept out of kPresets because that list is seeded for every vendor, while these three are added
// only by the morlanet step.
const Preset kVisitorsPresets[] = {
    {kVisitorsByHour, "Visitors by hour", nullptr},
    {kVisitorsByDay, "Visitors by day", nullptr},
    {kVisitorsByMonth, "Visitors by month", nullptr},
};
const Preset kTemperatureReport = {"b6549249-fa13-4b3e-8be9-0f715a549a8f", "Elevated temperature report", kCovid};
const Preset kAlarmsLight = {"75850a1f-3411-494d-a042-b4c2ad0a81d4", "Alarms report light", kOther};
const Preset kVisitorCount = {kVisitorCountPerDay, "Visitor count per day (by hour)", kRetail};

// Filter documents: clauses by name and today's period.
const char* const kPeriod = R"("period":{"type":"today"})";
// Gives one member of a JSON object, not an object of its own, such as
// "camera":{"field":"camera","op":"in","value":[]}. The value is inserted as raw JSON, so a string
// must bring its own quotes.
std::string Clause(const char* name, const char* field, const char* op, const char* value) {
  return core::Sprintf(R"("%s":{"field":"%s","op":"%s","value":%s})", name, field, op, value);
}
// Joins the members with commas inside "clauses" and adds the period after it. An element may
// itself hold several joined members, as Cameras() does. With one camera clause the result is
// {"clauses":{"camera":{...}},"period":{"type":"today"}}.
std::string FilterDoc(std::initializer_list<std::string> clauses) {
  std::string s = R"({"clauses":{)";
  bool first = true;
  for (const auto& c : clauses) {
    if (!first) s += ",";
    s += c;
    first = false;
  }
  return s + "}," + kPeriod + "}";
}
// Both clauses test the same field, so they need different names: the names are keys of one JSON
// object and must be unique within a document.
std::string C1() {
  return FilterDoc({Clause("cameraIn", "camera", "in", "[]"), Clause("cameraOut", "camera", "in", "[]")});
}
// The first filter of the people counter and the visitors report; a later step replaces it with
// P0.
std::string C2() { return FilterDoc({Clause("phase", "phase", "eq", R"("happened")")}); }
std::string C3() {
  return FilterDoc({Clause("detectorFaceGender", "detector.face.gender", "in", R"(["male","female"])")});
}
// Returns two joined members without braces, so it is only valid as an element passed to
// FilterDoc.
std::string Cameras() {
  return Clause("camera", "camera", "in", "[]") + "," + Clause("cameraGroup", "camera.group", "in", "[]");
}
std::string C4() { return FilterDoc({Cameras()}); }
std::string C5() { return FilterDoc({Clause("detectorLprList", "detector.listedLpr.list", "in", "[]")}); }
std::string C6() { return FilterDoc({Clause("detectorFaceList", "detector.listedFace.list", "in", "[]")}); }
// The first filter of the alarms report. It compares reviewer and severity with one value each; C9
// later takes its place with lists.
std::string C7() {
  return FilterDoc({Clause("alertDetectorType", "alert.detector.type", "in", "[]"),
                    Clause("alertReviewer", "alert.reviewer", "eq", R"("oper")"),
                    Clause("alertSeverity", "alert.severity", "eq", R"("Missed")"), Cameras()});
}
// The two adjacent literals join into one JSON array of six names, and the first ends with the
// comma that separates the halves.
std::string C8() {
  return FilterDoc({Cameras(), Clause("detectorType", "detector.type", "in",
                                      R"(["NoBodySegment","NoHeadSegment","NoHipsSegment","NoHandSegment",)"
                                      R"("NoFootSegment","NoOtherSegment"])")});
}
// Like Cameras, a fragment for FilterDoc, here of three members. An empty list stands where no
// value is preselected.
std::string AlertsIn() {
  return Clause("alertDetectorType", "alert.detector.type", "in", "[]") + "," +
         Clause("alertReviewer", "alert.reviewer", "in", "[]") + "," +
         Clause("alertSeverity", "alert.severity", "in", "[]");
}
std::string C9() { return FilterDoc({AlertsIn(), Cameras()}); }
// Names the camera clause directly instead of calling Cameras(), so this document has a server
// clause and no camera group.
std::string C10() {
  return FilterDoc({AlertsIn(), Clause("camera", "camera", "in", "[]"), Clause("server", "server", "in", "[]")});
}
std::string C11() { return FilterDoc({Clause("camera", "camera", "in", "[]")}); }
// Has no "clauses" key at all, unlike FilterDoc, which writes that key even for an empty list.
std::string P0() { return std::string("{") + kPeriod + "}"; }

// One preset row, text only from the constants above.
std::string PresetValues(const Preset& p) {
  // The values follow the column list used by both callers: id, name, content, template, group_id,
  // version. Content starts as an empty object and template as empty text. A missing group becomes
  // a bare NULL, since a quoted 'NULL' would fail as a uuid.
  return core::Sprintf("('%s', '%s', '{}'::jsonb, '', %s, 0)", p.id, p.name,
                       p.group ? core::Sprintf("'%s'::uuid", p.group) : std::string("NULL"));
}
// Needs at least one preset, because VALUES with nothing after it is a syntax error. A preset
// whose id is already stored keeps its row unchanged.
std::string InsertPresets(std::initializer_list<const Preset*> presets) {
  std::string sql = "INSERT INTO reports (id, name, content, template, group_id, version) VALUES ";
  bool first = true;
  for (const Preset* p : presets) {
    if (!first) sql += ", ";
    sql += PresetValues(*p);
    first = false;
  }
  return sql + " ON CONFLICT (id) DO NOTHING";
}

// Each pair is preset id, then document, while the columns run the other way, hence second before
// first. Two pairs give ('doc1'::jsonb, 'id1'::uuid), ('doc2'::jsonb, 'id2'::uuid). The list must
// not be empty, and a document must not contain an apostrophe.
std::string InsertFilters(const std::vector<std::pair<const char*, std::string>>& filters, bool ignore_conflicts) {
  std::string sql = "INSERT INTO reports_filters (filter, preset_id) VALUES ";
  for (size_t i = 0; i < filters.size(); i++)
    sql += core::Sprintf("%s('%s'::jsonb, '%s'::uuid)", i ? ", " : "", filters[i].second, filters[i].first);
  return ignore_conflicts ? sql + " ON CONFLICT DO NOTHING" : sql;
}

// Replaces the whole document in the rows whose preset_id is listed and merges nothing. A preset
// without a filter row is passed over without an error, so the step that inserts its filter has to
// come first.
std::string SetFilter(std::initializer_list<const char*> presets, const std::string& doc) {
  std::string ids;
  for (const char* p : presets) ids += core::Sprintf("%s'%s'::uuid", ids.empty() ? "" : ", ", p);
  return core::Sprintf("UPDATE reports_filters SET filter = '%s'::jsonb WHERE preset_id IN (%s)", doc, ids);
}

// For SQL that is complete as text and binds no parameters; only the error is kept.
core::Error Run(db::Queryer& q, std::string_view sql) { return q.Exec(sql).error(); }

// Step 5's command, applied as a whole: the three presets, a copy of each for every team
// that reads "Visitors", every role of such a team bound to the copies, and the old
// visitors report with its copies, bindings and filters removed for good.
std::string VisitorsCommand() {
  std::string three =
      core::Sprintf("'%s'::uuid, '%s'::uuid, '%s'::uuid", kVisitorsByHour, kVisitorsByDay, kVisitorsByMonth);
  // These rows leave out group_id and version, so the group is NULL and the version takes the
  // table's default of 0.
  std::string presets;
  for (const Preset& p : kVisitorsPresets)
    presets += core::Sprintf("%s('%s', '%s', '{}'::jsonb, '')", presets.empty() ? "" : ", ", p.id, p.name);
  // The order matters. The presets must exist before they are copied, and the copies before roles
  // are bound to them. DISTINCT gives a team one copy of each preset however many roles it has.
  // The old bindings go before the old reports, because they are found through the preset_id of
  // those reports. The arguments fill the placeholders by position, so a new %s needs its value at
  // the same place.
  return core::Sprintf(
      "INSERT INTO reports (id, name, content, template) VALUES %s ON CONFLICT (id) DO NOTHING;\n"
      "INSERT INTO reports (name, content, template, preset_id, team_id) SELECT DISTINCT p.name, p.content, "
      "p.template, p.id, t.team_id FROM reports p, (SELECT DISTINCT r.team_id FROM reports r JOIN reports_roles rr "
      "ON rr.report_id = r.id AND rr.deleted_at IS NULL WHERE r.preset_id = '%s'::uuid AND r.team_id IS NOT NULL) t "
      "WHERE p.id IN (%s);\n"
      "INSERT INTO reports_roles (role_id, report_id, \"read\", \"update\", \"delete\") SELECT ro.id, r.id, true, "
      "false, false FROM reports r JOIN roles ro ON ro.team_id = r.team_id WHERE r.preset_id IN (%s);\n"
      "DELETE FROM reports_roles WHERE report_id IN (SELECT id FROM reports WHERE preset_id = '%s'::uuid);\n"
      "DELETE FROM reports_filters WHERE preset_id = '%s'::uuid;\n"
      "DELETE FROM reports WHERE preset_id = '%s'::uuid;\n"
      "DELETE FROM reports WHERE id = '%s'::uuid;",
      presets, kVisitors, three, three, kOldVisitors, kOldVisitors, kOldVisitors, kOldVisitors);
}

// The steps build on each other: tables come first, then presets, then filters, then updates of
// those filters, so a new step belongs at the end. A step for another vendor returns success
// without doing anything.
std::vector<Migration> Migrations(PostgresRepository& repo, const std::string& vendor) {
  const bool morlanet = vendor == "morlanet";
  return {
      {"initial",
       [](db::Queryer& q) -> core::Error {
         // Has to come first, as the table defaults below call uuid_generate_v4() from this
         // extension.
         TC_CHECK(Run(q, R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")"));
         TC_CHECK(
             pkg::postgres::CreateTableIfNotExists(q, {ReportInitial(), ReportRoleInitial(), ReportFilterInitial()}));
         // A table created just above already has the column; this adds it to a reports table that
         // stood without it.
         TC_CHECK(Run(q, "ALTER TABLE reports ADD column IF NOT EXISTS group_id uuid"));
         // The definitions above declare no foreign keys, so this and the next two drops only act
         // on tables that already had them. IF EXISTS makes them harmless elsewhere.
         TC_CHECK(Run(q, "ALTER TABLE reports DROP CONSTRAINT IF EXISTS reports_team_id_fkey"));
         TC_CHECK(Run(q, "ALTER TABLE reports_filters DROP CONSTRAINT IF EXISTS reports_filters_user_id_fkey"));
         return Run(q, "ALTER TABLE reports_roles DROP CONSTRAINT IF EXISTS reports_roles_role_id_fkey");
       }},
      {"reports groups",
       [](db::Queryer& q) -> core::Error {
         TC_CHECK(pkg::postgres::CreateTableIfNotExists(q, {ReportGroupInitial(), ReportGroupTranslationInitial()}));
         // The time is read once and bound to both inserts, so groups and names carry the same
         // stamp even if the statements do not share a transaction.
         std::string begun;
         if (auto e = q.QueryRow("SELECT now()::text").Scan(begun)) return e;
         std::string groups = "INSERT INTO reports_groups (created_at, updated_at, id) VALUES ";
         std::string names =
             "INSERT INTO reports_groups_translations (created_at, updated_at, group_id, lang, translation) VALUES ";
         for (size_t i = 0; i < std::size(kGroups); i++) {
           const Group& g = kGroups[i];
           groups += core::Sprintf("%s($1::timestamptz, $1::timestamptz, '%s')", i ? ", " : "", g.id);
           // Two rows per group, one English and one Russian, so the six groups give 12 names.
           names += core::Sprintf(
               "%s($1::timestamptz, $1::timestamptz, '%s', 'en', '%s'), ($1::timestamptz, $1::timestamptz, '%s', "
               "'ru', '%s')",
               i ? ", " : "", g.id, g.en, g.id, g.ru);
         }
         // Seeds already there are skipped, so a step that failed half-way runs again safely.
         if (auto r = q.Exec(groups + " ON CONFLICT DO NOTHING", begun); !r.ok()) return r.error();
         return q.Exec(names + " ON CONFLICT DO NOTHING", begun).error();
       }},
      {"predefined reports",
       [](db::Queryer& q) -> core::Error {
         std::string sql = "INSERT INTO reports (id, name, content, template, group_id, version) VALUES ";
         // The rows go into one statement, so either all missing presets are added or, on an
         // error, none.
         for (size_t i = 0; i < std::size(kPresets); i++) sql += (i ? ", " : "") + PresetValues(kPresets[i]);
         return Run(q, sql + " ON CONFLICT (id) DO NOTHING");
       }},
      {"reports filters",
       [](db::Queryer& q) -> core::Error {
         TC_CHECK(pkg::postgres::CreateTableIfNotExists(q, {ReportFilterInitial()}));
         std::vector<std::pair<const char*, std::string>> filters = {
             {kVehiclesOnParking, C1()}, {kPeopleTotalCounter, C2()}, {kVisitors, C2()},
             {kDemography, C3()},        {kTotalPPE, C4()},           {kEquipment, C4()},
             {kLprLists, C5()},          {kFacesLists, C6()},         {kAlarms, C7()},
         };
         // Gives each preset not listed above the plain period filter: nine of the 17 are listed,
         // so eight get P0. The ids are compared as text, because equal literals need not share an
         // address.
         for (const Preset& p : kPresets) {
           bool has = false;
           for (const auto& f : filters) has = has || std::string_view(f.first) == p.id;
           if (!has) filters.emplace_back(p.id, P0());
         }
         return Run(q, InsertFilters(filters, false));
       }},
      {"new visitors reports for morlanet",
       [&repo, morlanet](db::Queryer& q) -> core::Error {
         if (!morlanet) return nullptr;
         // The hour preset serves as the mark that the command has run. Without this check a
         // repeat would add a second copy for each team, as copies get generated ids and conflict
         // with nothing. The captured repo must outlive the list of steps.
         auto existing = repo.GetReportByID(ctx::Context::Background(), kVisitorsByHour);
         if (!existing.ok()) return existing.error();
         if (*existing) return nullptr;
         // The command is several statements in one text, so it goes through ExecScript instead of
         // Run.
         if (auto r = q.ExecScript(VisitorsCommand()); !r.ok()) return r.error();
         return Run(q,
                    InsertFilters({{kVisitorsByHour, P0()}, {kVisitorsByDay, P0()}, {kVisitorsByMonth, P0()}}, true));
       }},
      {"add detector_type to reports filters",
       [](db::Queryer& q) -> core::Error {
         // C8 replaces C4 and so keeps the camera clauses while adding the detector types. C9 then
         // replaces C7 for the alarms report.
         TC_CHECK(Run(q, SetFilter({kTotalPPE, kEquipment}, C8())));
         return Run(q, SetFilter({kAlarms}, C9()));
       }},
      {"temperature report for morlanet",
       [morlanet](db::Queryer& q) -> core::Error {
         if (!morlanet) return nullptr;
         // Adds the preset only for this vendor, which is why it is not part of kPresets. Its
         // filter holds just the period.
         TC_CHECK(Run(q, InsertPresets({&kTemperatureReport})));
         return Run(q, InsertFilters({{kTemperatureReport.id, P0()}}, true));
       }},
      {"alarms report light filter",
       [](db::Queryer& q) -> core::Error {
         TC_CHECK(Run(q, InsertPresets({&kAlarmsLight})));
         return Run(q, InsertFilters({{kAlarmsLight.id, C10()}}, true));
       }},
      {"remove phase filter from several reports",
       [](db::Queryer& q) -> core::Error {
         // P0 takes the place of C2, so the phase clause goes and only the period stays.
         return Run(q, SetFilter({kPeopleTotalCounter, kVisitors}, P0()));
       }},
      {"fix detector type list for equipment events",
       [](db::Queryer& q) -> core::Error {
         // Writes the same document as the detector_type step above. After a full run from the
         // start it changes nothing; it matters where the stored filter holds another list.
         return Run(q, SetFilter({kTotalPPE, kEquipment}, C8()));
       }},
      {"Visitor count per day (by hour) report",
       [](db::Queryer& q) -> core::Error {
         // Seeds the report with the period alone; the next step replaces that filter with C11,
         // which adds the camera clause.
         TC_CHECK(Run(q, InsertPresets({&kVisitorCount})));
         return Run(q, InsertFilters({{kVisitorCount.id, P0()}}, true));
       }},
      {"add camera to filter for visitor count per day (by hour) report",
       [](db::Queryer& q) -> core::Error { return Run(q, SetFilter({kVisitorCountPerDay}, C11())); }},
  };
}

}  // namespace

// The steps are built anew on each call, with the vendor already compared. One of them refers back
// to this repository, which is valid because the list lives only for the duration of the call.
core::Error PostgresRepository::Migrate(const std::string& vendor) {
  return db_->Migrate("report_migrations", Migrations(*this, vendor));
}

}  // namespace tarvodata::internal::app::backend::report
