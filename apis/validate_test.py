"""Every API description under apis/ is a valid Swagger 2.0 document to a standard validator,
so a dangling reference or a malformed schema fails before any client is generated from it.

Runs with Debian's python3, where python3-swagger-spec-validator (scripts/deps) installs."""
import copy
import glob
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    from swagger_spec_validator import validator20
    from swagger_spec_validator.common import SwaggerValidationError
except ImportError:
    # A missing validator is a broken CI image, never a pass; elsewhere the test is skipped.
    print("swagger_spec_validator is not installed (Debian package python3-swagger-spec-validator)")
    sys.exit(1 if os.environ.get("CI") else 77)


def validate(spec, path):
    validator20.validate_spec(spec, spec_url="file://" + path)


class DescriptionsTest(unittest.TestCase):
    def test_every_description_is_valid_swagger_2(self):
        files = sorted(glob.glob(os.path.join(HERE, "*", "swagger.json")))
        self.assertGreater(len(files), 0)
        for path in files:
            with self.subTest(api=os.path.basename(os.path.dirname(path))):
                with open(path) as fh:
                    spec = json.load(fh)
                self.assertEqual(spec.get("swagger"), "2.0")
                validate(spec, path)

    def test_the_validator_refuses_what_must_fail(self):
        # The check above proves something only if the validator sees these faults.
        path = os.path.join(HERE, "backend", "swagger.json")
        with open(path) as fh:
            spec = json.load(fh)
        op = spec["paths"]["/lpr/number/bulk"]["delete"]
        cases = {
            "dangling reference": lambda s: s["paths"]["/lpr/number/bulk"]["delete"]["responses"]["400"].update(
                schema={"$ref": "#/definitions/Missing"}),
            "parameter without a place": lambda s: s["paths"]["/lpr/number/bulk"]["delete"]["parameters"][0].pop("in"),
            "response without a description": lambda s: s["paths"]["/lpr/number/bulk"]["delete"]["responses"]["200"].pop(
                "description"),
        }
        self.assertIn("400", op["responses"])
        for name, breaks in cases.items():
            with self.subTest(case=name):
                broken = copy.deepcopy(spec)
                breaks(broken)
                with self.assertRaises(SwaggerValidationError):
                    validate(broken, path)


if __name__ == "__main__":
    unittest.main()
