#!/usr/bin/env python3
"""Holds idle connections to the agent's loopback listener, spread over several local users so that
each stays within a user's share (a socket belongs to the user that made it: the process takes each
user's identity only to make its sockets). A connection the agent closes (its idle time-out) is
opened again. Prints "held N" once every connection is open, then once a second; ends when its
standard input closes or after SECONDS.

Usage (as root): hold_connections.py PORT [CONNECTIONS=10000] [PER_USER=50] [FIRST_UID=30000] [SECONDS=120]
"""
import errno
import os
import resource
import select
import socket
import sys
import time

port = int(sys.argv[1])
total = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
per_user = int(sys.argv[3]) if len(sys.argv) > 3 else 50
first_uid = int(sys.argv[4]) if len(sys.argv) > 4 else 30000
seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 120.0

want = total + 256
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, soft), max(want, hard)))


def sockets_as(uid, n):
    """n sockets of uid (made under its identity, taken back at once)."""
    os.seteuid(uid)
    try:
        return [socket.socket(socket.AF_INET, socket.SOCK_STREAM) for _ in range(n)]
    finally:
        os.seteuid(0)


def connect(s):
    s.setblocking(False)
    err = s.connect_ex(("127.0.0.1", port))
    if err not in (0, errno.EINPROGRESS):
        s.close()
        return None
    return s


BATCH = 200
PAUSE = 0.02
slots = [(first_uid + i // per_user, None) for i in range(total)]
poller = select.poll()
by_fd = {}


def fill():
    empty = {}
    for i, (uid, s) in enumerate(slots):
        if s is None:
            empty.setdefault(uid, []).append(i)
    # The sockets first, a user at a time, then the connects, all of them within the agent's idle
    # time-out, in batches: connects faster than the agent accepts overflow the listen queue, and the
    # kernel then drops the handshake's last step while the client takes itself for connected.
    made = [(i, s) for uid, at in empty.items() for i, s in zip(at, sockets_as(uid, len(at)))]
    for n, (i, s) in enumerate(made):
        if n and n % BATCH == 0:
            time.sleep(PAUSE)
        s = connect(s)
        if s is not None:
            by_fd[s.fileno()] = i
            poller.register(s.fileno(), select.POLLIN | select.POLLRDHUP)
        slots[i] = (slots[i][0], s)


t0 = time.monotonic()
fill()
print("held %d (opened in %.2f s)" % (sum(1 for _, s in slots if s is not None), time.monotonic() - t0), flush=True)
end = time.monotonic() + seconds
last = 0.0
while time.monotonic() < end:
    if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.buffer.read1(1):
        break
    for fd, ev in poller.poll(200):
        i = by_fd.pop(fd, None)
        if i is None:
            continue
        poller.unregister(fd)
        uid, s = slots[i]
        s.close()
        slots[i] = (uid, None)
    fill()
    now = time.monotonic()
    if now - last >= 1.0:
        print("held %d" % sum(1 for _, s in slots if s is not None), flush=True)
        last = now
