"""gRPC peer of the agent tests (run with Debian's /usr/bin/python3 and python3-grpcio).

server DIR: an NBL endpoint in TLS with a certificate for "Anonymous" made in DIR; prints
"PORT <port> <certificate file>" and serves until its standard input closes.
client TARGET METADATA_JSON CALL: one call (unary, bidi, fail) in clear to TARGET; prints
its outcome as one JSON line.
"""
import json
import os
import queue
import subprocess
import sys
from concurrent import futures

import grpc


def ident(b):
    return b


def serve(d):
    key, crt = os.path.join(d, "nbl.key"), os.path.join(d, "nbl.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=Anonymous", "-days", "36500", "-keyout", key, "-out", crt],
                   check=True, capture_output=True)

    def unary(req, ctx):
        md = dict(ctx.invocation_metadata())
        ctx.set_trailing_metadata((("x-seen-nbl", md.get("x-cloud-nbl", "")),
                                   ("x-seen-cloud-auth", md.get("x-cloud-auth", ""))))
        return b"echo:" + req

    def bidi(it, ctx):
        for m in it:
            yield b"echo:" + m

    def fail(req, ctx):
        ctx.set_trailing_metadata((("x-why", "missing"),))
        ctx.abort(grpc.StatusCode.NOT_FOUND, "no such camera")

    handlers = {
        "Unary": grpc.unary_unary_rpc_method_handler(unary, ident, ident),
        "Bidi": grpc.stream_stream_rpc_method_handler(bidi, ident, ident),
        "Fail": grpc.unary_unary_rpc_method_handler(fail, ident, ident),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("test.Echo", handlers),))
    with open(key, "rb") as k, open(crt, "rb") as c:
        creds = grpc.ssl_server_credentials([(k.read(), c.read())])
    port = server.add_secure_port("127.0.0.1:0", creds)
    server.start()
    print(f"PORT {port} {crt}", flush=True)
    sys.stdin.read()
    server.stop(0)


def client(target, md_json, call):
    md = tuple(json.loads(md_json).items())
    ch = grpc.insecure_channel(target)
    try:
        if call == "unary":
            f = ch.unary_unary("/test.Echo/Unary", request_serializer=ident, response_deserializer=ident)
            resp, c = f.with_call(b"hello", metadata=md, timeout=10)
            out = {"reply": resp.decode(), "code": c.code().name, "trailers": dict(c.trailing_metadata())}
        elif call == "bidi":
            # Each message goes only after the echo of the one before.
            f = ch.stream_stream("/test.Echo/Bidi", request_serializer=ident, response_deserializer=ident)
            echoed = queue.Queue()

            def messages():
                for i in range(5):
                    yield f"m{i}".encode()
                    echoed.get(timeout=8)

            it = f(messages(), metadata=md, timeout=10)
            got = []
            for r in it:
                got.append(r.decode())
                echoed.put(True)
            out = {"replies": got, "code": it.code().name}
        else:
            f = ch.unary_unary("/test.Echo/Fail", request_serializer=ident, response_deserializer=ident)
            f.with_call(b"x", metadata=md, timeout=10)
            out = {"code": "OK"}
    except grpc.RpcError as e:
        out = {"code": e.code().name, "details": e.details() or "",
               "trailers": dict(e.trailing_metadata() or ())}
    print(json.dumps(out, sort_keys=True), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve(sys.argv[2])
    else:
        client(sys.argv[2], sys.argv[3], sys.argv[4])
