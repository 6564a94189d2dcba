#!/usr/bin/python3
"""A gRPC server of raw bytes for the client's interoperability tests.

Methods of /peer.Peer/ (request and answer are plain bytes):
  Digest   answers "<length> <crc32 hex>" of the request
  Echo     answers the request
  Big      request "<n>": answers n bytes of a repeating pattern
  Status   request "<code> <message>": ends with that status and message
  Sleep    request "<ms>": answers "slept <n>" after that long; n: the most Sleep calls seen at once
  Hang     never answers; ends when the client cancels
  Cancels  answers how many Hang calls the client cancelled
  Garbage  answers bytes that are no protobuf message
  Stop     request "<ms>": answers, then stops the server with that grace (GOAWAY; calls already
           taken finish) and the program ends
Prints "port <n>" once listening.
"""
import argparse
import sys
import threading
import time
import zlib
from concurrent import futures

import grpc


def digest(req, ctx):
    return b"%d %08x" % (len(req), zlib.crc32(req))


def echo(req, ctx):
    return req


def big(req, ctx):
    n = int(req)
    pattern = bytes(range(256))
    return (pattern * (n // 256 + 1))[:n]


CODES = {c.value[0]: c for c in grpc.StatusCode}


def status(req, ctx):
    code, _, message = req.decode("utf-8").partition(" ")
    ctx.abort(CODES[int(code)], message)


IN_FLIGHT = [0, 0]  # now, most at once
LOCK = threading.Lock()


def sleep(req, ctx):
    with LOCK:
        IN_FLIGHT[0] += 1
        IN_FLIGHT[1] = max(IN_FLIGHT)
    time.sleep(int(req) / 1000.0)
    with LOCK:
        IN_FLIGHT[0] -= 1
        peak = IN_FLIGHT[1]
    return b"slept %d" % peak


def garbage(req, ctx):
    return b"\xff\xff\xff\xff"


SERVER = []


def stop(req, ctx):
    grace = int(req) / 1000.0
    threading.Thread(target=lambda: (time.sleep(0.05), SERVER[0].stop(grace))).start()
    return b"stopping"


CANCELLED = [0]


def hang(req, ctx):
    done = threading.Event()
    ctx.add_callback(done.set)
    if done.wait(120):
        with LOCK:
            CANCELLED[0] += 1
    return b""


def cancels(req, ctx):
    with LOCK:
        return b"%d" % CANCELLED[0]


METHODS = {
    "Digest": digest, "Echo": echo, "Big": big, "Status": status, "Sleep": sleep, "Hang": hang,
    "Garbage": garbage, "Stop": stop, "Cancels": cancels,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--max-streams", type=int, default=0)
    args = ap.parse_args()
    options = [
        ("grpc.max_receive_message_length", 16 * 1024 * 1024),
        ("grpc.max_send_message_length", 16 * 1024 * 1024),
        ("grpc.so_reuseport", 0),
    ]
    if args.max_streams:
        options.append(("grpc.max_concurrent_streams", args.max_streams))
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=128), options=options)
    SERVER.append(server)
    handlers = {name: grpc.unary_unary_rpc_method_handler(fn) for name, fn in METHODS.items()}
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("peer.Peer", handlers),))
    port = server.add_insecure_port("127.0.0.1:%d" % args.port)
    if port == 0:
        print("bind failed", file=sys.stderr, flush=True)
        return 1
    server.start()
    print("port %d" % port, flush=True)
    server.wait_for_termination()
    return 0


if __name__ == "__main__":
    sys.exit(main())
