"""Models mode: records that hold their own kind through boxes, enumerations whose empty value
fails, maps of records checked entry by entry, and headers bound from their first value."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

SPEC = {
    "swagger": "2.0", "info": {"title": "t", "version": "1"}, "basePath": "/b",
    "paths": {"/q": {"post": {"operationId": "run", "tags": ["q"], "parameters": [
        {"name": "Authorization", "in": "header", "type": "string", "required": True},
        {"name": "q", "in": "body", "required": True, "schema": {"$ref": "#/definitions/node"}}],
        "responses": {"200": {"description": "ok"}}}}},
    "definitions": {
        "node": {"type": "object", "properties": {
            "child": {"$ref": "#/definitions/node"},
            "kind": {"type": "string", "enum": ["a", "b"]},
            "named": {"type": "object", "additionalProperties": {"$ref": "#/definitions/leaf"}}}},
        "leaf": {"type": "object", "required": ["v"], "properties": {"v": {"type": "string"}}},
    },
}


def gen(mode, cfg, *extra):
    d = tempfile.mkdtemp()
    spec, conf = os.path.join(d, "swagger.json"), os.path.join(d, "gen.json")
    with open(spec, "w") as fh:
        json.dump(SPEC, fh)
    with open(conf, "w") as fh:
        json.dump(cfg, fh)
    r = subprocess.run([sys.executable, os.path.join(HERE, "openapi_gen.py"), mode, "--spec", spec, "--config", conf,
                        "--package", "p/models", "--out", d] + list(extra), capture_output=True, text=True)
    texts = ""
    for n in sorted(os.listdir(d)):
        if n.endswith((".h", ".cpp")):
            with open(os.path.join(d, n)) as fh:
                texts += fh.read()
    return r, texts


class ModelsGenTest(unittest.TestCase):
    def test_a_record_holding_itself_needs_a_box(self):
        r, _ = gen("models", {})
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("records hold each other", r.stderr)
        r, text = gen("models", {"models": {"boxed": ["Node.child"]}})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("::openapi::Box<::p::models::Node> Child;", text)
        self.assertIn("struct Node;", text)
        r, _ = gen("models", {"models": {"boxed": ["Node.kind"]}})
        self.assertNotEqual(r.returncode, 0)

    def test_empty_enumeration_and_record_maps(self):
        _, plain = gen("models", {"models": {"boxed": ["Node.child"]}})
        _, strict = gen("models", {"models": {"boxed": ["Node.child"], "emptyEnumFails": ["Node.kind"]}})
        self.assertIn("if (m.Kind.empty()) return nullptr;", plain)
        self.assertNotIn("if (m.Kind.empty()) return nullptr;", strict)
        # Map values are records, and an entry without any member is missing by its key.
        self.assertIn("std::map<std::string, ::p::models::Leaf> Named;", plain)
        self.assertIn('std::string("named") + "." + k', plain)

    def test_first_header_value(self):
        cfg = {"models": {"boxed": ["Node.child"]}, "server": {"firstHeaders": ["Authorization"]}}
        r, text = gen("server", cfg, "--models", "p/models", "--api", "API")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("values.empty() ? nullptr : &values.front()", text)
        r, text = gen("server", {"models": {"boxed": ["Node.child"]}}, "--models", "p/models", "--api", "API")
        self.assertIn("::openapi::LastValue(values)", text)


if __name__ == "__main__":
    unittest.main()
