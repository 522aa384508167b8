"""Code generator for the OpenAPI 2.0 descriptions under apis/."""
