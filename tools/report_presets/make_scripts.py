#!/usr/bin/env python3
"""Writes the edition scripts of the back office's report presets and the widget script.

Each report script gives the presets it covers their queries (the query API's JSON), their
layout for the outside report exporter and their version, one statement a line, then one
statement that refreshes the teams' copies. Layouts bind the report's results by position:
the data set "TarvoData" holds one table per query ("0", "1", ... in content order) and
"MetaData" the table "metadata" with its column "timeperiod".

    python3 tools/report_presets/make_scripts.py tarvodata/internal/app/backend/report/assets
"""
import json
import os
import sys
import uuid

VERSION = 1642436248
WIDGET_VERSION = 1642436249


def field(name, alias=None, agg=None):
    f = {"field": name}
    if agg:
        f["aggregationFunc"] = agg
    if alias:
        f["alias"] = alias
    return f


def count(name="camera"):
    return field(name, "@count", "count")


def clause(name, op, value, locked=False):
    c = {"field": name, "op": op, "value": value}
    if locked:
        c["locked"] = True
    return c


def query(fields, clauses=(), group_by=(), order_by=(), table="events", **extra):
    q = {"table": table, "fields": list(fields),
         "filter": {"clauses": list(clauses), "period": {"type": "today"}},
         "groupBy": list(group_by), "orderBy": list(order_by)}
    q.update(extra)
    return q


def on(kind, *more):
    return [clause("detector.type", "eq", kind)] + list(more)


def counts(kind, groups, *more):
    return query([field(g) for g in groups] + [count()], on(kind, *more), groups)


SEGMENTS = ["NoBodySegment", "NoHeadSegment", "NoHipsSegment", "NoHandSegment", "NoFootSegment", "NoOtherSegment"]
HAPPENED = clause("phase", "eq", "happened")
NEWEST = [{"field": "time.utc", "desc": True}]

# id, name, Russian name, the default queries (None: "{}", the query app builds them), tables.
PRESETS = [
    ("75850a1f-3411-494d-a042-b4c2ad0a81d4", "Alarms report light", "Тревоги (кратко)", None, 1),
    ("42b20f41-81e2-429d-bc3a-699b04f22e03", "Demography", "Демография", [
        counts("faceAppeared", ["camera", "detector.face.age", "detector.face.gender"],
               clause("detector.face.gender", "in", ["male", "female"])),
        counts("faceAppeared", ["camera"], clause("detector.face.gender", "in", ["male", "female"])),
        counts("faceAppeared", ["camera", "detector.face.age"], clause("detector.face.gender", "in", ["male", "female"])),
    ], 3),
    ("68f905ad-f247-4d78-b3c7-f781f2d3caa1", "Export people count", "Выгрузка числа посетителей", [
        counts("faceAppeared", ["camera", "time.min_of_day_x10"]),
        counts("faceAppeared", ["camera"]),
    ], 2),
    ("f493d185-0ef1-410e-8785-d7273fc1a7d7", "Line crossing count", "Пересечения линии", [
        counts("oneLine", ["time.hour", "camera"]),
        counts("oneLine", ["time.hour"]),
    ], 2),
    ("0ce5ee9c-a076-49cf-a971-4689439bff86", "Elevated temperature", "Повышенная температура", [
        counts("bodyTemperature", ["time.hour", "camera"]),
        counts("bodyTemperature", ["time.date", "camera"]),
    ], 2),
    ("71bfe27d-1465-4bb0-b7d4-fb7859c7907c", "Faces lists", "Списки лиц", [
        query([field("time.utc", "matchTime"), field("detector.listedFace.score", "score"), field("camera.name"),
               field("snapshot", "snapshotUrl"), field("thumbnail", "thumbnailUrl")],
              on("listed_face_detected", clause("detector.listedFace.list", "in", [], True)),
              order_by=NEWEST, preloadImages=True),
    ], 1),
    ("68955233-314c-4ba8-946b-be188e5628bf", "LPR lists", "Списки номеров", [
        query([field("time.utc", "matchTime"), field("detector.lpr.plate", "plate"), field("camera.name"),
               field("snapshot", "snapshotUrl")],
              on("listed_lpr_detected", clause("detector.listedLpr.list", "in", [], True)),
              order_by=NEWEST, preloadImages=True),
    ], 1),
    ("685c8ec6-2f2f-4f5c-9a68-796901489e64", "Total PPE violations", "Нарушения СИЗ", [
        query([field("detector.type"), count("detector.type")],
              [clause("detector.type", "in", SEGMENTS), clause("camera.group", "in", [], True),
               clause("camera", "in", [], True)], ["detector.type"]),
    ], 1),
    ("1a8841c5-e0eb-4a66-bdda-4bcc5edec2ed", "Visitor count per day (by hour)", "Посетители за день (по часам)",
     None, 1),
    ("6661af42-39e6-4266-9744-e50c5c1e0c5a", "Alarms report", "Тревоги", [
        query([field("alert.id", "alertId"), field("alert.raised", "raiseTime"), field("alert.reaction", "reactionTime"),
               field("camera.name"), field("server.name"), field("alert.severity"), field("alert.bookmark.message"),
               field("alert.reviewer"), field("alert.rectangle"), field("alert.detector.type"),
               field("camera.group.name")],
              [clause("alert.detector.type", "in", [], True), clause("camera.group", "in", [], True),
               clause("camera", "in", [], True), clause("alert.severity", "in", [], True),
               clause("alert.reviewer", "in", [], True)],
              table="alerts", distinct=True, order_by=[{"field": "alert.raised", "desc": True}],
              joins=[{"table": "alert_states", "alias": "s",
                      "conditions": [{"left": "alert.id", "condition": "eq", "right": "s.alert_id"}]},
                     {"table": "events", "alias": "e",
                      "conditions": [{"left": "alert.detector.event.id", "condition": "eq", "right": "e.id"}]}],
              preloadImages=True),
    ], 1),
    ("29850751-b277-4943-b9cb-d8959fb93ab1", "Face mask absence", "Отсутствие маски", [
        counts("EvasionDetected", ["time.hour", "camera"]),
        counts("EvasionDetected", ["time.date", "camera"]),
    ], 2),
    ("285e2164-e305-4dea-8217-7174729e46ba", "Vehicles on parking", "Автомобили на парковке", [
        query([field("plate"), field("entry", "lastEntry"), field("exit", "lastExit"), field("spent", "timeSpent"),
               field("snapshot", "snapshotUrl")],
              [], order_by=[{"field": "entry", "desc": True}], table="",
              subquery=query([field("detector.lpr.plate", "plate"), field("time.utc", "entry", "max"),
                              field("time.utc", "exit", "max"), field("snapshot")],
                             on("plateRecognized"), ["detector.lpr.plate"]),
              subqueryAlias="parking",
              having={"field": {"field": "entry"}, "op": "gt", "value": "exit"},
              preloadImages=True),
    ], 1),
    ("00e2b668-af77-458c-acd9-78debc9e94da", "Visitors", "Посетители", [
        counts("People", ["time.date", "time.hour", "camera", "detector.people.state"], HAPPENED),
        counts("People", ["time.date", "time.hour", "camera"], HAPPENED),
        counts("People", ["time.date", "time.hour"], HAPPENED),
        counts("People", ["time.date"], HAPPENED),
    ], 4),
    ("96205ba9-211e-4277-a746-601f5d488291", "Visitors table", "Таблица посетителей", [
        counts("faceAppeared", ["camera"]),
    ], 1),
    ("c5335b44-8f38-4c45-ab22-38bb63f6f2b9", "All vehicles", "Все автомобили", [
        query([field("time.utc", "bestTime"), field("detector.lpr.plate", "plate"), field("camera.name"),
               field("snapshot", "snapshotUrl")], on("plateRecognized"), order_by=NEWEST, preloadImages=True),
    ], 1),
    ("33f12f32-6db8-47a2-9aa7-b07f51b8699a", "People total counter", "Общий счётчик посетителей", [
        counts("People", ["camera", "detector.people.state"], HAPPENED),
    ], 1),
    ("4aeba262-c61b-4aa0-aa29-6e7e305cc2b4", "Presence or absence of equipment", "Наличие или отсутствие СИЗ", [
        query([field("time.utc", "time"), field("camera"), field("camera.name"), field("detector.type"),
               field("snapshot", "snapshotUrl"), field("camera.group.name")],
              [clause("detector.type", "in", SEGMENTS), clause("camera.group", "in", [], True),
               clause("camera", "in", [], True)], order_by=NEWEST, preloadImages=True),
    ], 1),
    ("74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa", "Queue length", "Длина очереди", [
        query([field("time.hour"), field("camera"), field("detector.queue.max", "@avg", "avg")],
              on("QueueDetected"), ["time.hour", "camera"]),
        query([field("time.hour"), field("detector.queue.max", "@avg", "avg")], on("QueueDetected"), ["time.hour"]),
    ], 2),
    ("5811d98e-eb1b-433d-8091-079b13e79c3c", "Social distance violations", "Нарушения дистанции", [
        counts("peopleDistance", ["time.hour", "camera"]),
        counts("peopleDistance", ["time.date", "camera"]),
    ], 2),
]
VISITORS_IN = [HAPPENED, clause("detector.people.state", "eq", "in")]
MORLANET_OWN = [
    ("9d3fb963-d890-4cc1-be88-07c8ee8cdf2a", "Visitors by hour", "Посетители по часам",
     [counts("People", ["time.hour", "camera"], *VISITORS_IN)], 1),
    ("7831eb0c-c6e2-4974-98e9-41694c524348", "Visitors by day", "Посетители по дням",
     [counts("People", ["time.date", "camera"], *VISITORS_IN)], 1),
    ("108cf065-5a13-4ef5-8091-f40bf15e55d2", "Visitors by month", "Посетители по месяцам",
     [counts("People", ["time.year", "time.month", "camera"], *VISITORS_IN)], 1),
    ("b6549249-fa13-4b3e-8be9-0f715a549a8f", "Elevated temperature report", "Отчёт о повышенной температуре", None, 1),
]
MORLANET_COMMON = ["Queue length", "Social distance violations", "Visitors table", "Demography", "Face mask absence",
                   "Visitors"]

# Editions: vendor as configured, presets covered (19 or 18), whether it stores queries, colours.
EDITIONS = [
    ("quomela", 19, True, "#1b4f72"), ("Brevanti", 19, True, "#7b241c"), ("CORVALE", 19, False, "#145a32"),
    ("delsumo", 18, False, "#4a235a"), ("Fenwarro", 18, True, "#7e5109"), ("GALDRIN", 18, False, "#1c2833"),
    ("hestova", 18, False, "#0e6655"), ("Ilvarex", 18, True, "#6e2c00"), ("JUNOVEL", 18, False, "#1a5276"),
    ("kestrado", 18, True, "#512e5f"), ("Lumbrio", 18, False, "#186a3b"), ("NORVASK", 18, False, "#283747"),
]


def columns(q):
    if q is None:
        return [{"Name": "value", "Type": "string"}]
    out = []
    for f in q["fields"]:
        out.append({"Name": f.get("alias") or f["field"], "Type": "number" if f.get("aggregationFunc") else "string"})
    return out


def layout(vendor, preset, brand):
    pid, name, ru, queries, tables = preset
    slug = name.lower().replace(" ", "_").replace("(", "").replace(")", "")
    sources = []
    for i in range(tables):
        q = queries[i] if queries else None
        sources.append({"Name": str(i), "Alias": str(i), "NameInSource": f"TarvoData.{i}", "Columns": columns(q)})
    sources.append({"Name": "metadata", "Alias": "metadata", "NameInSource": "MetaData.metadata",
                    "Columns": [{"Name": "timeperiod", "Type": "string"}]})
    doc = {
        "ReportVersion": "2022.1",
        "ReportGuid": str(uuid.uuid5(uuid.UUID(pid), vendor)),
        "ReportName": name,
        "ReportAlias": name,
        "ReportFile": f"{vendor}_{slug}.mrt",
        "ReportUnit": "Centimeters",
        "Styles": [{"Name": "Title", "Font": "Arial;16;Bold", "TextColor": brand},
                   {"Name": "Header", "Font": "Arial;10;Bold", "TextColor": "#ffffff", "Brush": brand},
                   {"Name": "Data", "Font": "Arial;9", "TextColor": "#000000"}],
        "GlobalizationStrings": [{"CultureName": "ru-RU", "Items": [
            {"PropertyName": "ReportAlias", "Text": ru},
            {"PropertyName": "Title.Text", "Text": ru},
            {"PropertyName": "Period.Text", "Text": "Период: {metadata.timeperiod}"}]}],
        "Dictionary": {
            "Databases": [{"Name": "TarvoData", "Kind": "json"}, {"Name": "MetaData", "Kind": "json"}],
            "DataSources": sources,
        },
        "Pages": [{"Name": "Page1", "Components": [
            {"Kind": "Text", "Name": "Title", "Style": "Title", "Text": name},
            {"Kind": "Text", "Name": "Period", "Style": "Data", "Text": "{metadata.timeperiod}"}] + [
            {"Kind": "DataBand", "Name": f"Data{i}", "DataSource": str(i), "Style": "Data"} for i in range(tables)]}],
    }
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":"))


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


def update(vendor, preset, brand, with_queries):
    content = preset[3] if (with_queries and preset[3]) else {}
    return ("UPDATE reports SET content = %s::jsonb, template = %s, version = %d WHERE id = '%s';"
            % (sql_text(json.dumps(content, ensure_ascii=False, separators=(",", ":"))),
               sql_text(layout(vendor, preset, brand)), VERSION, preset[0]))


REFRESH_ONCE = ("UPDATE reports r SET name = p.name, content = p.content, template = p.template, "
                "version = p.version, updated_at = now() FROM reports p WHERE p.team_id IS NULL "
                "AND r.preset_id = p.id AND r.updated_at IS NULL;")
REFRESH_ALL = ("UPDATE reports r SET name = p.name, content = p.content, template = p.template, "
               "version = p.version FROM reports p WHERE p.team_id IS NULL AND r.preset_id = p.id;")

WIDGET = {
    "controls": [
        {"id": "header", "type": "text", "properties": {"value": ""}},
        {"id": "header_limit_exceeded", "type": "text", "properties": {"value": ""}},
        {"id": "limit", "type": "number", "properties": {"value": 10}},
        {"id": "camera_in", "type": "parameter", "properties": {"id": "camera", "op": "eq", "value": []}},
        {"id": "camera_out", "type": "parameter", "properties": {"id": "camera", "op": "eq", "value": []}},
    ],
    "graphics": {"bgColor": "#008000", "errorColor": "#ff4500", "textColor": "#ffffff"},
    "polltime": 2000,
    "query": {"table": "events", "fields": [{"field": "camera"}, {"field": "camera", "aggregationFunc": "count",
                                                                  "alias": "@count"}],
              "filter": {"clauses": [{"field": "detector.type", "op": "eq", "value": "oneLine"},
                                     {"field": "phase", "op": "eq", "value": "ended"}],
                         "period": {"type": "last_24_hours"}},
              "groupBy": ["camera"]},
}


def write(folder, name, lines):
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def main(folder):
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, ".gitkeep"), "w").close()
    write(folder, "default_reports_presets_update.sql",
          [update("default", p, "#2e4053", True) for p in PRESETS] + [REFRESH_ONCE])
    for vendor, covered, with_queries, brand in EDITIONS:
        presets = [p for p in PRESETS if covered == 19 or p[1] != "Visitor count per day (by hour)"]
        write(folder, f"{vendor}_reports_presets_update.sql",
              [update(vendor, p, brand, with_queries) for p in presets] + [REFRESH_ONCE])
    common = [p for p in PRESETS if p[1] in MORLANET_COMMON]
    write(folder, "morlanet_reports_presets_update.sql",
          [update("morlanet", p, "#c0392b", True) for p in MORLANET_OWN + common] + [REFRESH_ALL])
    props = sql_text(json.dumps(WIDGET, separators=(",", ":")))
    write(folder, "widgets_presets_update.sql", [
        "INSERT INTO widgets (type, name, description, properties) SELECT 'visitors_now', 'visitors_now', '', "
        f"{props}::jsonb WHERE NOT EXISTS (SELECT 1 FROM widgets WHERE type = 'visitors_now' AND user_id IS NULL);",
        f"UPDATE widgets SET name = 'visitors_now', description = '', properties = {props}::jsonb, "
        f"version = {WIDGET_VERSION} WHERE type = 'visitors_now' AND user_id IS NULL;",
    ])


if __name__ == "__main__":
    main(sys.argv[1])
