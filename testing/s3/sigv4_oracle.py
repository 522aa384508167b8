#!/usr/bin/env python3
"""Signs requests with botocore, an independent SigV4 signer, for the signer's tests.

Reads a JSON list of requests on stdin ({method, url, headers, time, access, secret,
region, presign_expires?}) and prints one Authorization value (or presigned URL) per line.
"""
import datetime
import json
import sys
import types
from unittest import mock

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

for r in json.load(sys.stdin):
    creds = Credentials(r["access"], r["secret"])
    req = AWSRequest(method=r["method"], url=r["url"], headers=r["headers"])
    when = datetime.datetime.strptime(r["time"], "%Y%m%dT%H%M%SZ")
    # Our requests send UNSIGNED-PAYLOAD; ask botocore for the same.
    req.context["client_config"] = types.SimpleNamespace(s3={"payload_signing_enabled": False})
    with mock.patch("botocore.auth.get_current_datetime", return_value=when):
        if "presign_expires" in r:
            S3SigV4QueryAuth(creds, "s3", r["region"], expires=r["presign_expires"]).add_auth(req)
            print(req.url)
        else:
            S3SigV4Auth(creds, "s3", r["region"]).add_auth(req)
            print(req.headers["Authorization"])
