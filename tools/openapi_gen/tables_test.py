"""The tables output of the backend description against its reviewed copy in testdata."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from openapigen import names  # noqa: E402


def sections(text):
    out, cur = {}, None
    for line in text.split("\n"):
        if line.startswith("## "):
            cur = line[3:]
            out[cur] = []
        elif cur and line.strip():
            out[cur].append(line)
    return out


class TablesTest(unittest.TestCase):
    def test_backend_tables_match_line_by_line(self):
        api = os.path.join(ROOT, "apis", "backend")
        got = subprocess.run([sys.executable, os.path.join(HERE, "openapi_gen.py"), "tables",
                              "--spec", os.path.join(api, "swagger.json"), "--config", os.path.join(api, "gen.json")],
                             check=True, capture_output=True, text=True).stdout
        with open(os.path.join(HERE, "testdata", "backend_tables.md")) as fh:
            want = sections(fh.read())
        got = sections(got)
        # A section the review copy lacks was never reviewed; one it holds alone has dropped out.
        self.assertEqual(sorted(got), sorted(want))
        for name, lines in want.items():
            with self.subTest(model=name):
                self.assertIn(name, got)
                for i, (g, w) in enumerate(zip(got[name], lines)):
                    self.assertEqual(g, w, "%s line %d" % (name, i + 1))
                self.assertEqual(len(got[name]), len(lines), name)


class BackendDescriptionTest(unittest.TestCase):
    def setUp(self):
        import collections
        import json
        with open(os.path.join(ROOT, "apis", "backend", "swagger.json")) as fh:
            self.doc = json.load(fh, object_pairs_hook=collections.OrderedDict)

    def test_top_level(self):
        self.assertEqual(list(self.doc), ["consumes", "produces", "swagger", "info", "basePath", "paths",
                                          "definitions", "securityDefinitions"])
        self.assertEqual(self.doc["info"]["title"], "Backend API")
        self.assertEqual(self.doc["info"]["version"], "1.0.0")
        self.assertIn("email", self.doc["info"]["contact"])
        self.assertEqual(self.doc["basePath"], "/api/v3/tvc-backend")
        self.assertEqual(self.doc["consumes"], ["application/json"])
        self.assertEqual(self.doc["produces"], ["application/json"])
        for name in ("AdminToken", "AuthToken", "DomainToken"):
            self.assertEqual(self.doc["securityDefinitions"][name],
                             {"type": "apiKey", "name": "Authorization", "in": "header"})
        self.assertEqual(len(self.doc["securityDefinitions"]), 3)

    def test_counts_and_operations(self):
        import collections
        methods = collections.Counter()
        for path, item in self.doc["paths"].items():
            for method, op in item.items():
                methods[method] += 1
                with self.subTest(op=op["operationId"]):
                    self.assertEqual(len(op["tags"]), 1)
                    self.assertTrue(op.get("summary") or op.get("description"))
        self.assertEqual(len(self.doc["paths"]), 90)
        self.assertEqual(dict(methods), {"get": 30, "post": 54, "delete": 15, "patch": 8, "put": 7})
        self.assertEqual(len(self.doc["definitions"]), 70)

    def test_flattened_copy(self):
        from openapigen import flatten
        flat = flatten.flatten(self.doc)
        added = sorted(set(flat["definitions"]) - set(self.doc["definitions"]))
        self.assertEqual(len(flat["definitions"]), 92)
        for name in ("AddNumberToLPRListParamsBodyItems0", "GetLPRListsByUserOKBodyItems0", "DomainObjectsAmountItems0",
                     "DomainObjectsAmountItems0NodesItems0", "LprNumbersWithTotalCountLprNumberItems0"):
            self.assertIn(name, added)
        items = [n for n in added if n.endswith("Items0")]
        self.assertEqual(len(items), 9)
        # Array items are replaced by their new definition; nested objects stay where they stand.
        body = next(p for p in flat["paths"]["/lpr/list/{lprListId}/number"]["post"]["parameters"] if p["in"] == "body")
        self.assertEqual(body["schema"]["items"], {"$ref": "#/definitions/AddNumberToLPRListParamsBodyItems0"})
        tvr = next(p for p in flat["paths"]["/tvrConn"]["post"]["parameters"] if p["in"] == "body")
        self.assertIn("properties", tvr["schema"]["properties"]["tvrAgent"])
        self.assertIn("GetTVRConnectAddrParamsBodyTvrAgent", added)
        # The written document is left as it was.
        self.assertEqual(len(self.doc["definitions"]), 70)


class ParametersTableTest(unittest.TestCase):
    def test_every_rule_has_its_column(self):
        from openapigen import schema, tables
        spec = {"swagger": "2.0", "paths": {"/x/{id}": {"post": {"operationId": "x", "parameters": [
            {"name": "id", "in": "path", "required": True, "type": "integer", "format": "int64", "minimum": 1},
            {"name": "ids", "in": "query", "type": "array", "items": {"type": "string", "enum": ["a", "b"]},
             "collectionFormat": "pipes", "uniqueItems": True},
            {"name": "q", "in": "query", "type": "string", "pattern": "^a|b$", "default": "a", "maxLength": 3},
            {"name": "n", "in": "query", "type": "integer", "maximum": 10, "exclusiveMaximum": True},
            {"name": "Body", "in": "body", "required": True, "schema": {
                "type": "object", "required": ["v"], "properties": {
                    "v": {"type": "string", "enum": ["x"]},
                    "admin": {"type": "boolean", "x-nullable": True, "x-omitempty": False},
                    "inner": {"type": "object", "properties": {"k": {"type": "integer", "minimum": 0.5}}}}}}],
            "responses": {"200": {"description": "ok"}}}}}}
        t = tables.Tables(schema.Document(spec), {})
        self.assertEqual(t.parameters()[1:], [
            "| Parameter | In | Type | Required | Default | Maximum | Minimum | Pattern | Enum | Collection format"
            " | Other rules | Field |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|",
            '| "Body" | body | inline record | yes | none | none | none | none | none | none | none | `Body` |',
            '| "Body.admin" | body | boolean | no | none | none | none | none | none | none'
            ' | x-nullable true; x-omitempty false | `Admin` |',
            '| "Body.inner" | body | inline record | no | none | none | none | none | none | none | none | `Inner` |',
            '| "Body.inner.k" | body | integer | no | none | none | 0.5 | none | none | none | none | `K` |',
            '| "Body.v" | body | string | yes | none | none | none | none | "x" | none | none | `V` |',
            '| "id" | path | integer(int64) | yes | none | none | 1 | none | none | none | none | `ID` |',
            '| "ids" | query | list of string | no | none | none | none | none | "a", "b" | pipes'
            ' | uniqueItems true | `Ids` |',
            '| "n" | query | integer | no | none | 10 (exclusive) | none | none | none | none | none | `N` |',
            '| "q" | query | string | no | "a" | none | none | "^a\\|b$" | none | none | maxLength 3 | `Q` |',
            "",
        ])


class OperationsTableTest(unittest.TestCase):
    def test_sample_operations(self):
        api = os.path.join(HERE, "testdata", "sample")
        got = subprocess.run([sys.executable, os.path.join(HERE, "openapi_gen.py"), "tables",
                              "--spec", os.path.join(api, "swagger.json"), "--config", os.path.join(api, "gen.json")],
                             check=True, capture_output=True, text=True).stdout
        self.assertEqual(sections(got)["Operations"], [
            "| Operation | Method and path | Security | Success reply |",
            "|---|---|---|---|",
            '| `createThing` | POST "/things" | `AuthToken` | 201 with `thing` |',
            '| `deleteThing` | DELETE "/things/{thingId}" | `DomainToken` or `AuthToken` | 204, no body |',
            '| `getAbout` | GET "/about" | none | 200 with `ok` |',
            '| `listThings` | GET "/things" | `AuthToken` | 200 with a list of `thing` |',
            '| `updateThingFields` | PUT "/things/{thingId}/fields" | `AuthToken` | 200, no body |',
        ])


class ReviewModeTextTest(unittest.TestCase):
    def test_help_describes_the_tables_by_what_they_hold(self):
        # The review mode tells what it prints; it points at no other document.
        out = subprocess.run([sys.executable, os.path.join(HERE, "openapi_gen.py"), "--help"],
                             check=True, capture_output=True, text=True).stdout
        self.assertIn("tables --spec S --config C", out)
        self.assertIn("Markdown tables for review", out)
        self.assertIn("OpenAPI 2.0 description (swagger.json)", out)
        from openapigen import tables
        texts = [out, tables.__doc__, tables.Tables.operations.__doc__]
        for text in texts:
            for word in ("transcribed", "came from", "route tables"):
                self.assertNotIn(word, text)


class NamesTest(unittest.TestCase):
    def test_go_names(self):
        cases = {"clientID": "ClientID", "clientId": "ClientID", "bundleID": "BundleID", "create_time": "CreateTime",
                 "needOTPCheck": "NeedOTPCheck", "x32Available": "X32Available", "imageURL": "ImageURL",
                 "vmsId": "VmsID", "lprListVmsId": "LprListVmsID", "canLPR": "CanLPR", "idToken": "IDToken",
                 "X-CloudClient-ConnKey": "XCloudClientConnKey", "page[limit]": "PageLimit", "domainIds": "DomainIds",
                 "webClientURL": "WebClientURL", "withLPRDetector": "WithLPRDetector", "fps": "Fps"}
        for key, want in cases.items():
            self.assertEqual(names.go_name(key), want, key)

    def test_type_names(self):
        self.assertEqual(names.type_name("appleMobileLoginParams"), "AppleMobileLoginParams")
        self.assertEqual(names.type_name("unsibscribed"), "Unsibscribed")
        self.assertEqual(names.type_name("LPRList"), "LPRList")


if __name__ == "__main__":
    unittest.main()
