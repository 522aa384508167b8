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
    """The headers (the root's, then each group's) and every generated source, joined."""
    with open(os.path.join(d, "client.h")) as h:
        header = h.read()
    for n in sorted(os.listdir(d)):
        if n.startswith("client_") and n.endswith(".h"):
            with open(os.path.join(d, n)) as h:
                header += h.read()
    sources = ""
    for n in sorted(os.listdir(d)):
        if n.startswith("client") and n.endswith(".cpp"):
            with open(os.path.join(d, n)) as c:
                sources += c.read()
    return header, sources


# Client-only forms: a tag that is no C++ name, a text body, a query list of integers, two
# success statuses.
FORMS = {
    "swagger": "2.0", "info": {"title": "t", "version": "1"}, "basePath": "/b",
    "paths": {
        "/mail": {"post": {"operationId": "sendMail", "tags": ["mailBox"], "parameters": [
            {"name": "email", "in": "body", "required": True, "schema": {"type": "string"}}],
            "responses": {"201": {"description": "", "schema": {"$ref": "#/definitions/ok"}}}}},
        "/quota": {"get": {"operationId": "quota", "tags": ["store"], "parameters": [
            {"name": "ids", "in": "query", "type": "array", "items": {"type": "integer", "format": "int64"},
             "collectionFormat": "csv"}],
            "responses": {"200": {"description": "", "schema": {"type": "array", "items": {"type": "string"}}},
                          "204": {"description": ""}}}},
    },
    "definitions": {"ok": {"type": "object", "properties": {"description": {"type": "string"}}}},
}


def spec_files(spec_doc, config):
    """A folder holding the description and the generator's settings, and their paths."""
    d = tempfile.mkdtemp()
    spec, cfg = os.path.join(d, "swagger.json"), os.path.join(d, "gen.json")
    with open(spec, "w") as fh:
        json.dump(spec_doc, fh)
    with open(cfg, "w") as fh:
        json.dump(config, fh)
    return d, spec, cfg


class ClientGenTest(unittest.TestCase):
    def generate(self, client, spec_doc=SPEC):
        d, spec, cfg = spec_files(spec_doc, {"models": {}, "client": client})
        subprocess.run([sys.executable, os.path.join(HERE, "openapi_gen.py"), "client", "--spec", spec, "--config", cfg,
                        "--package", "p/client", "--models", "p/models", "--out", d], check=True)
        return read_client(d)

    def test_one_header_per_group(self):
        d, spec, cfg = spec_files(SPEC, {"models": {}, "client": {"root": "Named"}})
        listed = subprocess.run([sys.executable, os.path.join(HERE, "openapi_gen.py"), "client-sources", "--spec", spec,
                                 "--config", cfg], check=True, capture_output=True, text=True).stdout.split()
        self.assertEqual(listed, ["client.h", "client.cpp", "client_alpha.cpp", "client_alpha.h", "client_zeta.cpp",
                                  "client_zeta.h"])
        subprocess.run([sys.executable, os.path.join(HERE, "openapi_gen.py"), "client", "--spec", spec, "--config", cfg,
                        "--package", "p/client", "--models", "p/models", "--out", d], check=True)

        def read(n):
            with open(os.path.join(d, n)) as fh:
                return fh.read()
        root, zeta, alpha = read("client.h"), read("client_zeta.h"), read("client_alpha.h")
        # The root names the groups' clients only; a group's header holds nothing of another.
        self.assertIn("class ClientService;", root)
        self.assertNotIn("PutVMSThingParams", root)
        self.assertNotIn("models.h", root)
        self.assertIn("class PutVMSThingParams", zeta)
        self.assertNotIn("GetY", zeta)
        self.assertIn("class GetYParams", alpha)
        self.assertNotIn("PutVMSThing", alpha)
        # Each group's source reads its own header; the root's reads them all.
        self.assertIn('#include "p/client/client_zeta.h"', read("client_zeta.cpp"))
        self.assertNotIn("client_alpha.h", read("client_zeta.cpp"))
        self.assertIn('#include "p/client/client_alpha.h"', read("client.cpp"))
        self.assertIn('#include "p/client/client_zeta.h"', read("client.cpp"))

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

    def test_forms_and_their_settings(self):
        h, c = self.generate({"groups": ["store", "mailBox"], "packages": {"mailBox": "mail_box"},
                              "fields": {"mail_box": "MailBox"}, "unexpected": {"quota": "store"},
                              "contentTypeAlways": True, "pointerTexts": True}, FORMS)
        # Root fields in the settings' order, the package named by them.
        self.assertLess(h.index("std::unique_ptr<store::ClientService> Store;"),
                        h.index("std::unique_ptr<mail_box::ClientService> MailBox;"))
        # A required text body is held by value and sent as one JSON text.
        self.assertIn("std::string Email;", h)
        self.assertIn("::openapi::SetJSONBody(req, Email)", c)
        # Integers of a csv list joined into one value.
        self.assertIn("std::to_string(v)", c)
        # Two success statuses, two slots.
        self.assertIn("struct QuotaSuccess {", h)
        self.assertIn("std::shared_ptr<QuotaNoContent> NoContent;", h)
        self.assertIn("std::vector<std::string> Payload;", h)
        self.assertIn('UnexpectedSuccess("store"', c)
        # Writing methods name their body type always; a referenced payload prints as a pointer.
        send = c[c.index("Client::SendMail("):]
        self.assertIn("op.content_type_always = true;", send[:send.index("\n}")])
        quota = c[c.index("Client::Quota("):]
        self.assertNotIn("content_type_always", quota[:quota.index("\n}")])
        self.assertIn('"[POST /mail][%d] sendMailCreated  &%+v"', c)

    def test_no_root(self):
        h, c = self.generate({"root": None})
        self.assertNotIn("struct Root", h)
        self.assertNotIn("NewHTTPClient", h)

    def test_error_text(self):
        spec = json.loads(json.dumps(SPEC))
        spec["definitions"]["err"] = {"type": "object", "properties": {"description": {"type": "string"}}}
        spec["paths"]["/y"]["get"]["responses"]["400"] = {"description": "", "schema": {"$ref": "#/definitions/err"}}
        spec["paths"]["/y"]["get"]["responses"]["200"] = {"description": "", "schema": {"$ref": "#/definitions/err"}}
        _, plain = self.generate({"root": None}, spec)
        self.assertNotIn("Payload->Description = std::string(resp.Body());", plain)
        _, c = self.generate({"root": None, "errorText": "Description"}, spec)
        bad = c[c.index("GetYBadRequest::readResponse("):]
        self.assertIn("Payload->Description = std::string(resp.Body());", bad[:bad.index("\n}")])
        # A success reply that is no record stays a failure.
        ok = c[c.index("GetYOK::readResponse("):]
        self.assertNotIn("resp.Body());\n  return nullptr", ok[:ok.index("\n}")])


class MergedDefinitionsTest(unittest.TestCase):
    """Two definitions whose names give one type name: without the setting the generator
    refuses them; with "mergedInto" they are one record and references follow it."""
    SPEC = {
        "swagger": "2.0", "info": {"title": "t", "version": "1"}, "basePath": "/b",
        "paths": {"/a": {"get": {"operationId": "getA", "tags": ["g"], "responses": {
            "400": {"description": "", "schema": {"$ref": "#/definitions/Error"}},
            "404": {"description": "", "schema": {"$ref": "#/definitions/error"}}}}}},
        "definitions": {
            "Error": {"type": "object", "properties": {"key": {"type": "string"}}},
            "error": {"type": "object", "properties": {"code": {"type": "integer"}, "key": {"type": "string"}}}},
    }

    def run_models(self, models):
        d = tempfile.mkdtemp()
        spec, cfg = os.path.join(d, "swagger.json"), os.path.join(d, "gen.json")
        with open(spec, "w") as fh:
            json.dump(self.SPEC, fh)
        with open(cfg, "w") as fh:
            json.dump({"models": models, "client": {}}, fh)
        r = subprocess.run([sys.executable, os.path.join(HERE, "openapi_gen.py"), "models", "--spec", spec,
                            "--config", cfg, "--package", "p/models", "--out", d], capture_output=True, text=True)
        header = ""
        if r.returncode == 0:
            with open(os.path.join(d, "models.h")) as fh:
                header = fh.read()
        return r, header

    def test_refused_without_the_setting(self):
        r, _ = self.run_models({})
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("two records named Error", r.stderr)

    def test_merged_record_has_the_fuller_fields(self):
        r, header = self.run_models({"mergedInto": {"Error": "error"}})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(header.count("struct Error {"), 1)
        body = header[header.index("struct Error {"):]
        body = body[:body.index("};")]
        self.assertIn("int64_t Code", body)
        self.assertIn("std::string Key", body)


if __name__ == "__main__":
    unittest.main()
