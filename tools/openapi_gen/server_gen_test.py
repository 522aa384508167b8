"""Server mode: one source per operation group, and the list of files the build is told of."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from client_gen_test import FORMS, read_client, spec_files  # noqa: E402
STREAMS = os.path.join(HERE, "testdata", "streams")


def gen(*args):
    return subprocess.run([sys.executable, os.path.join(HERE, "openapi_gen.py")] + list(args), check=True,
                          capture_output=True, text=True).stdout


class ServerGenTest(unittest.TestCase):
    def test_each_group_gets_its_own_source(self):
        spec = ["--spec", os.path.join(STREAMS, "swagger.json"), "--config", os.path.join(STREAMS, "gen.json")]
        listed = gen("server-sources", *spec).split()
        self.assertEqual(listed, ["operations.h", "operations.cpp", "operations_blob_store.cpp", "operations_seal.cpp"])
        with tempfile.TemporaryDirectory() as out:
            gen("server", *spec, "--package", "p/restapi", "--models", "p/models", "--api", "StreamsAPI", "--out", out)
            self.assertEqual(sorted(os.listdir(out)), sorted(listed))
            texts = {n: open(os.path.join(out, n)).read() for n in listed}
        # An operation's binder lives in its group's file only; the API object in the shared one.
        for op, home in [("PutBlobParams::BindRequest", "operations_blob_store.cpp"),
                         ("GetBlobOK::WriteResponse", "operations_blob_store.cpp"),
                         ("SealBlob::ServeHTTP", "operations_seal.cpp"),
                         ("StreamsAPI::Init", "operations.cpp")]:
            self.assertEqual([n for n, t in texts.items() if op in t and n.endswith(".cpp")], [home], op)

    def test_operations_without_security_read_the_open_bound(self):
        body = [{"name": "Body", "in": "body", "required": True, "schema": {"type": "object"}}]
        spec_doc = {"swagger": "2.0", "info": {"title": "t", "version": "1"}, "basePath": "/b",
                    "securityDefinitions": {"Key": {"type": "apiKey", "in": "header", "name": "Authorization"}},
                    "paths": {
                        "/open": {"post": {"operationId": "postOpen", "tags": ["a"], "parameters": body,
                                           "responses": {"200": {"description": "ok"}}}},
                        "/closed": {"post": {"operationId": "postClosed", "tags": ["a"], "parameters": body,
                                             "security": [{"Key": []}], "responses": {"200": {"description": "ok"}}}}}}
        d, spec, cfg = spec_files(spec_doc, {"server": {"apiObject": True, "bodyLimits": {"json": 1000, "open": 10}}})
        gen("server", "--spec", spec, "--config", cfg, "--package", "p/restapi", "--models", "p/models", "--api", "TAPI",
            "--out", d)
        texts = {n: open(os.path.join(d, n)).read() for n in os.listdir(d) if n.startswith("operations")}
        self.assertIn("context.max_open_body = int64_t{10};", texts["operations.cpp"])
        group = texts["operations_a.cpp"]
        serve_open = group[group.index("void PostOpen::ServeHTTP"):]
        serve_closed = group[group.index("void PostClosed::ServeHTTP"):]
        self.assertIn("CheckBodySize(r, context_->OpenBodyLimit())", serve_open[:serve_open.index("\n}\n")])
        self.assertIn("CheckBodySize(r, context_->max_body)", serve_closed[:serve_closed.index("\n}\n")])

    def test_the_api_object_leaves_each_groups_operations_to_the_groups_source(self):
        # Groups interleave in the router's order (by path); routes must still be added in that
        # order, and both forms of the API object reach a group's types only from its source.
        spec_doc = {"swagger": "2.0", "info": {"title": "t", "version": "1"}, "basePath": "/b", "paths": {
            "/x": {"get": {"operationId": "getX", "tags": ["beta"], "responses": {"200": {"description": "ok"}}}},
            "/x/{id}": {"get": {"operationId": "getXItem", "tags": ["beta"], "parameters": [
                {"name": "id", "in": "path", "type": "string", "required": True}],
                "responses": {"200": {"description": "ok"}}}},
            "/x/all": {"get": {"operationId": "getAll", "tags": ["alpha"], "responses": {"200": {"description": "ok"}}}}}}
        for config, per_group in [({}, "void TAPI::MakeBetaRoutes("),
                                  ({"server": {"apiObject": True}}, "void TAPI::InitBetaOperations() {")]:
            d, spec, cfg = spec_files(spec_doc, config)
            gen("server", "--spec", spec, "--config", cfg, "--package", "p/restapi", "--models", "p/models", "--api", "TAPI",
                "--out", d)
            texts = {n: open(os.path.join(d, n)).read() for n in os.listdir(d) if n.startswith("operations")}
            shared = texts["operations.cpp"]
            self.assertNotIn("operations_alpha.h", shared, config)
            self.assertNotIn("operations_beta.h", shared, config)
            for needle in ("beta::GetXHandlerFunc", "beta::GetX>(", "beta::GetXItem>(", '"operation alpha.GetAll has not'):
                self.assertNotIn(needle, shared, (config, needle))
            self.assertIn(per_group, texts["operations_beta.cpp"], config)
            self.assertIn("void TAPI::StubAlphaHandlers() {", texts["operations_alpha.cpp"], config)
            self.assertIn('std::make_shared<beta::GetXItem>(&context, BetaGetXItemHandler)', texts["operations_beta.cpp"])
            self.assertIn('"operation alpha.GetAll has not yet been implemented"', texts["operations_alpha.cpp"])
            rows = [shared.index('{"GET", "/x%s", "%s"' % (p, i)) for p, i in [("", "getX"), ("/all", "getAll"), ("/{id}", "getXItem")]]
            self.assertEqual(rows, sorted(rows), config)

    def test_the_plain_server_embeds_its_description_when_asked(self):
        # The start-up check loads both texts; the flattened one names the inline object.
        spec_doc = {"swagger": "2.0", "info": {"title": "t", "version": "1"}, "basePath": "/b", "definitions": {},
                    "paths": {"/x": {"get": {"operationId": "getX", "tags": ["beta"], "responses": {"200": {
                        "description": "ok", "schema": {"type": "object", "properties": {
                            "inner": {"type": "object", "properties": {"n": {"type": "integer"}}}}}}}}}}}
        for config, embedded in [({}, False), ({"server": {"embedDescription": True}}, True)]:
            d, spec, cfg = spec_files(spec_doc, config)
            args = ["--spec", spec, "--config", cfg]
            listed = gen("server-sources", *args).split()
            self.assertEqual("embedded_spec.cpp" in listed, embedded, config)
            gen("server", *args, "--package", "p/restapi", "--models", "p/models", "--api", "TAPI", "--out", d)
            with open(os.path.join(d, "operations.h")) as fh:
                header = fh.read()
            self.assertEqual("extern const std::string_view FlatDescriptionJSON;" in header, embedded, config)
            if embedded:
                with open(os.path.join(d, "embedded_spec.cpp")) as fh:
                    source = fh.read()
                written = source[source.index("const std::string_view DescriptionJSON = "):source.index("FlatDescriptionJSON")]
                flat = source[source.index("FlatDescriptionJSON = "):]
                self.assertNotIn("GetXOKBodyInner", written)
                self.assertIn('"GetXOKBodyInner"', flat)

    def test_an_operation_id_named_twice_is_refused(self):
        d = tempfile.mkdtemp()
        spec, cfg = os.path.join(d, "swagger.json"), os.path.join(d, "gen.json")
        with open(spec, "w") as fh:
            json.dump({"swagger": "2.0", "info": {"title": "t", "version": "1"}, "basePath": "/b", "paths": {
                "/a": {"get": {"operationId": "same", "tags": ["a"], "responses": {"200": {"description": "ok"}}}},
                "/b": {"get": {"operationId": "same", "tags": ["b"], "responses": {"200": {"description": "ok"}}}}}}, fh)
        with open(cfg, "w") as fh:
            json.dump({}, fh)
        run = subprocess.run([sys.executable, os.path.join(HERE, "openapi_gen.py"), "server-sources", "--spec", spec,
                              "--config", cfg], capture_output=True, text=True)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("same", run.stderr)

    def test_text_bodies_and_integer_lists_are_bound(self):
        d = tempfile.mkdtemp()
        spec, cfg = os.path.join(d, "swagger.json"), os.path.join(d, "gen.json")
        with open(spec, "w") as fh:
            json.dump(FORMS, fh)
        with open(cfg, "w") as fh:
            json.dump({"models": {}}, fh)
        gen("server", "--spec", spec, "--config", cfg, "--package", "p/restapi", "--models", "p/models", "--api", "FormsAPI",
            "--out", d)
        texts = ""
        for n in sorted(os.listdir(d)):
            if n.startswith("operations"):
                with open(os.path.join(d, n)) as fh:
                    texts += fh.read()
        # The text body is read as one JSON value; csv integers one by one, each bad one named.
        self.assertIn("std::optional<std::string> Email;", texts)
        self.assertIn("std::vector<int64_t> ints;", texts)
        self.assertIn('::openapi::ReadInt64(std::string("ids") + "." + std::to_string(i)', texts)

    def test_strict_lists_read_integer_items_before_their_checks(self):
        d = tempfile.mkdtemp()
        spec, cfg = os.path.join(d, "swagger.json"), os.path.join(d, "gen.json")
        with open(spec, "w") as fh:
            json.dump({"swagger": "2.0", "info": {"title": "t", "version": "1"}, "basePath": "/b", "paths": {"/n": {"get": {
                "operationId": "count", "tags": ["n"], "parameters": [{
                    "name": "ids", "in": "query", "type": "array", "collectionFormat": "csv", "required": True,
                    "minItems": 1, "uniqueItems": True, "items": {"type": "integer", "format": "int64"}}],
                "responses": {"200": {"description": "ok"}}}}}}, fh)
        with open(cfg, "w") as fh:
            json.dump({"server": {"strictLists": True}}, fh)
        gen("server", "--spec", spec, "--config", cfg, "--package", "p/restapi", "--models", "p/models", "--api", "NAPI",
            "--out", d)
        with open(os.path.join(d, "operations_n.cpp")) as fh:
            text = fh.read()
        # Nothing left after splitting is missing; a bad item is named without its text; the
        # count and the duplicates are checked on the values read.
        empty = text.index('if (items.empty()) bad = ::openapi::Required("ids", "query");')
        item = text.index('::openapi::InvalidTypeOfItem(std::string("ids") + "." + std::to_string(i), "query", "int64")')
        count = text.index('::openapi::MinItems("ids", "query", ints.size(), 1)')
        dup = text.index('::openapi::UniqueItems("ids", "query", ints)')
        self.assertLess(empty, item)
        self.assertLess(item, count)
        self.assertLess(count, dup)

    def test_clients_of_byte_streams_send_and_copy_them(self):
        with tempfile.TemporaryDirectory() as out:
            gen("client", "--spec", os.path.join(STREAMS, "swagger.json"), "--config", os.path.join(STREAMS, "gen.json"),
                "--package", "p/client", "--models", "p/models", "--out", out)
            h, c = read_client(out)
            listed = gen("client-sources", "--spec", os.path.join(STREAMS, "swagger.json"), "--config",
                         os.path.join(STREAMS, "gen.json")).split()
            self.assertEqual(sorted(listed), sorted(n for n in os.listdir(out)))
            # The root in client.cpp, one source per group beside it.
            self.assertIn("client.cpp", listed)
            self.assertGreater(len(listed), 2)
        # Uploads hand the caller's reader on; downloads take the caller's writer and copy into it.
        self.assertIn("::io::Reader* ", h)
        self.assertIn("req.SetBodyStream(", c)
        self.assertIn("::io::Writer* writer", h)
        self.assertIn("::io::Copy(*Payload, resp.BodyStream())", c)

    def test_maps_and_the_options_for_lists_and_docs(self):
        spec_doc = {
            "swagger": "2.0", "info": {"title": "T", "version": "1"}, "basePath": "/b",
            "securityDefinitions": {"Key": {"type": "apiKey", "name": "Authorization", "in": "header"}},
            "definitions": {"names": {"type": "object", "additionalProperties": {"type": "string"}},
                            "rows": {"type": "array", "items": {"type": "string"}}},
            "paths": {"/m": {"get": {"operationId": "getM", "tags": ["a"], "security": [{"Key": []}],
                                     "responses": {"200": {"description": "", "schema": {"$ref": "#/definitions/names"}}}}},
                      "/r": {"get": {"operationId": "getR", "tags": ["a"],
                                     "responses": {"200": {"description": "", "schema": {"$ref": "#/definitions/rows"}}}}},
                      "/v": {"get": {"operationId": "getV", "tags": ["a"],
                                     "responses": {"200": {"description": "",
                                                           "schema": {"type": "array", "items": {"type": "string"}}}}}}}}

        def texts(config):
            d, spec, cfg = spec_files(spec_doc, config)
            gen("server", "--spec", spec, "--config", cfg, "--package", "p/restapi", "--models", "p/models",
                "--api", "MapsAPI", "--out", d)
            gen("models", "--spec", spec, "--config", cfg, "--package", "p/models", "--out", d)
            out = ""
            for n in sorted(os.listdir(d)):
                if n.endswith((".h", ".cpp")):
                    with open(os.path.join(d, n)) as fh:
                        out += fh.read()
            return out

        plain, opted = texts({}), texts({"server": {"docs": True, "emptyLists": True, "specAnyMethod": True}})
        for t in (plain, opted):
            # A map of texts is its own record, written as {} when absent; the key check answers 501
            # until bound; Validate names what is missing.
            self.assertIn("struct Names : std::map<std::string, std::string> {", t)
            self.assertIn("::openapi::WriteJSONPayload(w, ::p::models::Names{})", t)
            self.assertIn("api key auth (Key) Authorization from header param [Authorization] has not yet been implemented", t)
            self.assertIn('missing.push_back("AuthorizationAuth")', t)
            self.assertIn('missing.push_back("a.GetMHandler")', t)
            self.assertIn("void MapsAPI::AddMiddlewareFor(", t)
        # Without the options other APIs keep their forms: no page, absent lists write nothing,
        # plain-value lists stay pre-encoded.
        self.assertNotIn("ServeDocs", plain)
        self.assertIn('ServeSpec(w, r.Method(), r.Path(), "", description_)) return;', plain)
        self.assertIn('ServeSpec(w, r.Method(), r.Path(), "", description_, true)) return;', opted)
        self.assertIn("std::optional<std::string> Payload;", plain)
        self.assertIn("ServeDocs(w, r.Method(), r.Path(), description_)", opted)
        self.assertIn("std::optional<std::vector<std::string>> Payload;", opted)
        self.assertIn("::openapi::WriteJSONPayload(w, std::vector<std::string>{})", opted)
        self.assertIn("::openapi::WriteJSONPayload(w, ::p::models::Rows{})", opted)
        self.assertNotIn("::openapi::WriteJSONPayload(w, ::p::models::Rows{})", plain)

if __name__ == "__main__":
    unittest.main()
