"""The flattened description: shared parameters and replies in place, models still referenced."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SPEC = {
    "swagger": "2.0",
    "basePath": "/api/v1/x",
    "parameters": {"key": {"name": "key", "in": "path", "required": True, "type": "string"}},
    "responses": {"failed": {"description": "failure", "schema": {"$ref": "#/definitions/Error"}}},
    "definitions": {"Error": {"type": "object"}},
    "paths": {
        "/f/{key}": {
            "parameters": [{"$ref": "#/parameters/key"}],
            "get": {
                "operationId": "get",
                "parameters": [{"$ref": "#/parameters/key"}, {"name": "q", "in": "query", "type": "string"}],
                "responses": {"200": {"description": "ok", "schema": {"$ref": "#/definitions/Error"}},
                              "500": {"$ref": "#/responses/failed"}},
            },
        }
    },
}


def run(spec):
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.json"), os.path.join(d, "out.json")
        with open(src, "w") as f:
            json.dump(spec, f)
        p = subprocess.run([sys.executable, os.path.join(HERE, "flat_description.py"), src, dst],
                           capture_output=True, text=True)
        if p.returncode != 0:
            return None, p.stderr
        with open(dst) as f:
            return json.load(f), ""


class FlatDescriptionTest(unittest.TestCase):
    def test_references_to_parameters_and_replies_are_expanded(self):
        flat, _ = run(SPEC)
        item = flat["paths"]["/f/{key}"]
        self.assertEqual(item["parameters"], [SPEC["parameters"]["key"]])
        get = item["get"]
        self.assertEqual(get["parameters"][0], SPEC["parameters"]["key"])
        self.assertEqual(get["parameters"][1]["name"], "q")
        self.assertEqual(get["responses"]["500"], SPEC["responses"]["failed"])
        # Models stay where they are, referenced.
        self.assertEqual(get["responses"]["200"]["schema"], {"$ref": "#/definitions/Error"})
        self.assertEqual(flat["definitions"], SPEC["definitions"])
        self.assertEqual(flat["basePath"], "/api/v1/x")

    def test_the_uploaders_own_description_flattens(self):
        spec = os.path.join(HERE, "..", "..", "..", "apis", "uploader", "swagger.json")
        with open(spec) as f:
            written = json.load(f)
        flat, err = run(written)
        self.assertIsNotNone(flat, err)
        self.assertEqual(set(flat["paths"]), set(written["paths"]))

    def test_a_reference_to_nothing_fails(self):
        bad = json.loads(json.dumps(SPEC))
        bad["paths"]["/f/{key}"]["get"]["parameters"].append({"$ref": "#/parameters/gone"})
        flat, err = run(bad)
        self.assertIsNone(flat)
        self.assertIn("#/parameters/gone names nothing", err)


if __name__ == "__main__":
    unittest.main()
