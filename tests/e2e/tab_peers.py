#!/usr/bin/env python3
"""Peers of the app's browser tabs server (127.0.0.1:17348).

  tab_peers.py hold COUNT SECONDS REPORT
      Opens COUNT connections that never send a byte and holds them for
      SECONDS. REPORT gets "opened N" once all are open, then "closed N AT"
      each second (AT: seconds since the last was opened).
  tab_peers.py client LABEL SECONDS [STAY]
      Connects as the bridge does (a WebSocket upgrade without Origin),
      retrying a refused connection until SECONDS have passed, then says
      hello with LABEL and reports one tab. Prints the seconds it took to
      be served; fails when it never was. Closes STAY seconds (2) later.
"""
import base64
import json
import os
import select
import socket
import struct
import sys
import time

ADDRESS = ("127.0.0.1", 17348)


def hold(count, seconds, report):
    conns = []
    for _ in range(count):
        s = socket.socket()
        s.settimeout(5)
        s.connect(ADDRESS)
        s.setblocking(False)
        conns.append(s)
    opened = time.monotonic()
    with open(report, "w") as out:
        out.write(f"opened {len(conns)}\n")
        out.flush()
        open_set = set(conns)
        next_line = opened + 1
        while time.monotonic() - opened < seconds:
            ready, _, _ = select.select(list(open_set), [], [], 0.1)
            for s in ready:
                try:
                    if s.recv(4096):
                        continue
                except (ConnectionResetError, BlockingIOError):
                    pass
                open_set.discard(s)
            if time.monotonic() >= next_line:
                out.write(f"closed {count - len(open_set)} {time.monotonic() - opened:.1f}\n")
                out.flush()
                next_line += 1
    for s in conns:
        s.close()


def frame(text):
    data = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    if len(data) < 126:
        head += bytes([0x80 | len(data)])
    else:
        head += bytes([0x80 | 126]) + struct.pack(">H", len(data))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def upgrade():
    """A WebSocket on the server, or None when it was refused."""
    s = socket.create_connection(ADDRESS, timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:17348\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    try:
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    if not answer.startswith(b"HTTP/1.1 101"):
        s.close()
        return None
    return s


def client(label, seconds, stay=2.0):
    start = time.monotonic()
    s = None
    while s is None:
        try:
            s = upgrade()
        except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError):
            s = None
        if s is None:
            if time.monotonic() - start > seconds:
                sys.exit(f"tab_peers: not served within {seconds} s")
            time.sleep(0.2)
    tab = {"tabId": 7, "url": "https://music.example/fd", "title": f"{label} song",
           "playing": True, "positionMs": 5000, "durationMs": 200000,
           "updatedAt": int(time.time() * 1000), "canSeek": True, "canNext": False,
           "canPrev": False}
    s.sendall(frame(json.dumps({"type": "presence.status", "payload": {"browser": label}})))
    s.sendall(frame(json.dumps({"type": "media.tabs",
                                "payload": {"browser": label, "tabs": [tab]}})))
    print(f"{time.monotonic() - start:.2f}")
    sys.stdout.flush()
    time.sleep(stay)  # the app reads the report before the close
    try:
        s.sendall(bytes([0x88, 0x80]) + os.urandom(4))
    except OSError:
        pass  # the app has gone
    s.close()


if __name__ == "__main__":
    if sys.argv[1] == "hold":
        hold(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "client":
        client(sys.argv[2], float(sys.argv[3]), *map(float, sys.argv[4:5]))
    else:
        sys.exit(__doc__)
