"""What the client settings of gen.json and the client-only schema forms make of a small
description: root name and group order, text stems, parameter order, 32-bit integers, inline
replies in their group, record names given by x-go-name, list bodies of texts."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

SPEC = {
    "swagger": "2.0", "info": {"title": "t", "version": "1"}, "basePath": "/b",
    "tags": [{"name": "zeta"}, {"name": "alpha"}],
    "paths": {
        "/x": {"put": {"operationId": "putVMSThing", "tags": ["zeta"], "parameters": [
            {"name": "body", "in": "body", "schema": {"type": "array", "items": {"type": "string"}}},
            {"name": "X-Key", "in": "header", "required": True, "type": "string"}],
            "responses": {"200": {"description": "", "schema": {"type": "object", "properties": {
                "n": {"type": "integer", "format": "int32"},
                "sub": {"type": "object", "x-go-name": "SubItem", "properties": {"s": {"type": "string"}}}}}}}}},
        "/y": {"get": {"operationId": "getY", "tags": ["alpha"], "responses": {"204": {"description": ""}}}},
    },
    "definitions": {},
}


def read_client(d):
    """The header and every generated source, joined."""
    with open(os.path.join(d, "client.h")) as h:
        header = h.read()
    sources = ""
    for n in sorted(os.listdir(d)):
        if n.startswith("client") and n.endswith(".cpp"):
            with open(os.path.join(d, n)) as c:
                sources += c.read()
    return header, sources


class ClientGenTest(unittest.TestCase):
    def generate(self, client):
        d = tempfile.mkdtemp()
        spec, cfg = os.path.join(d, "swagger.json"), os.path.join(d, "gen.json")
        with open(spec, "w") as fh:
            json.dump(SPEC, fh)
        with open(cfg, "w") as fh:
            json.dump({"models": {}, "client": client}, fh)
        subprocess.run([sys.executable, os.path.join(HERE, "openapi_gen.py"), "client", "--spec", spec, "--config", cfg,
                        "--package", "p/client", "--models", "p/models", "--out", d], check=True)
        return read_client(d)

    def test_settings(self):
        h, c = self.generate({"root": "Named", "texts": {"putVMSThing": "putVmSThing"}, "defaultBasePath": "/b"})
        self.assertIn("struct Named {", h)
        # Groups in the order of the tag list, not by name.
        self.assertLess(h.index("std::unique_ptr<zeta::ClientService> Zeta;"),
                        h.index("std::unique_ptr<alpha::ClientService> Alpha;"))
        self.assertIn('"[PUT /x][%d] putVmSThingOK  %+v"', c)
        self.assertIn('"[GET /y][%d] getYNoContent "', c)
        # "X-Key" sorts before "body" by the declared names.
        self.assertLess(h.index("std::string XKey;"), h.index("std::optional<std::vector<std::string>> Body;"))
        self.assertIn("Named NewHTTPClientWithConfig(", h)
        # The inline reply and its nested record live in the group's namespace.
        zeta = h[h.index("namespace zeta {"):]
        self.assertIn("struct PutVMSThingOKBody {", zeta)
        self.assertIn("struct SubItem {", zeta)
        self.assertIn("int32_t N = 0;", zeta)
        self.assertIn("std::optional<::p::client::zeta::PutVMSThingOKBody> Payload;", h)

    def test_no_root(self):
        h, c = self.generate({"root": None})
        self.assertNotIn("struct Root", h)
        self.assertNotIn("NewHTTPClient", h)


if __name__ == "__main__":
    unittest.main()
