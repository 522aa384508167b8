"""Server mode: one source per operation group, and the list of files the build is told of."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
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

    def test_clients_of_byte_streams_are_refused_clearly(self):
        with tempfile.TemporaryDirectory() as out:
            r = subprocess.run([sys.executable, os.path.join(HERE, "openapi_gen.py"), "client", "--spec",
                                os.path.join(STREAMS, "swagger.json"), "--config", os.path.join(STREAMS, "gen.json"),
                                "--package", "p/client", "--models", "p/models", "--out", out],
                               capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("byte-stream bodies and replies are not generated for clients", r.stderr)


if __name__ == "__main__":
    unittest.main()
