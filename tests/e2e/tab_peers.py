#!/usr/bin/env python3
"""Peers of the app's browser tabs server (127.0.0.1:17348).

  tab_peers.py hold COUNT SECONDS REPORT
      Opens COUNT connections that never send a byte and holds them for
      SECONDS. REPORT gets "opened N" once all are open, then "closed N AT"
      every half second (AT: seconds since the last was opened).
  tab_peers.py client LABEL SECONDS [STAY]
      Connects as the bridge does (a WebSocket upgrade without Origin),
      retrying a refused connection until SECONDS have passed, then says
      hello with LABEL and reports one tab. Prints the seconds it took to
      be served; fails when it never was. Closes STAY seconds (2) later.
  tab_peers.py flood LABEL COUNT
      Connects as the bridge does, says hello with LABEL COUNT times, then
      reports one tab.
  tab_peers.py crowd PAIRS THREADS
      Crowds the machine's TCP table: opens PAIRS loopback connection pairs
      of its own and holds them, prints "ready", then from THREADS threads
      keeps 8 connections each open to the server, each until the server
      closes it, opening the next at once. Runs until it is ended.
"""
import base64
import json
import os
import resource
import select
import selectors
import socket
import struct
import sys
import threading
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
        next_line = opened + 0.5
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
                next_line += 0.5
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


def served(seconds):
    """A WebSocket on the server, retrying a refused connection until
    SECONDS have passed."""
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
    return s


def hello(label):
    return frame(json.dumps({"type": "presence.status", "payload": {"browser": label}}))


def report_and_close(s, label, stay=2.0):
    tab = {"tabId": 7, "url": "https://music.example/fd", "title": f"{label} song",
           "playing": True, "positionMs": 5000, "durationMs": 200000,
           "updatedAt": int(time.time() * 1000), "canSeek": True, "canNext": False,
           "canPrev": False}
    s.sendall(frame(json.dumps({"type": "media.tabs",
                                "payload": {"browser": label, "tabs": [tab]}})))
    time.sleep(stay)  # the app reads the report before the close
    try:
        s.sendall(bytes([0x88, 0x80]) + os.urandom(4))
    except OSError:
        pass  # the app has gone
    s.close()


def client(label, seconds, stay=2.0):
    start = time.monotonic()
    s = served(seconds)
    s.sendall(hello(label))
    print(f"{time.monotonic() - start:.2f}")
    sys.stdout.flush()
    report_and_close(s, label, stay)


def flood(label, count):
    s = served(10)
    greeting = hello(label)
    for _ in range(count):
        s.sendall(greeting)
    report_and_close(s, label)


def crowd(pairs, threads):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    held = []
    for _ in range(pairs):
        held.append(socket.create_connection(listener.getsockname()))
        held.append(listener.accept()[0])
    print("ready", flush=True)

    def connector():
        waiting = selectors.DefaultSelector()

        def start():
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(ADDRESS)
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                time.sleep(0.01)
                return
            waiting.register(s, selectors.EVENT_READ)

        while True:
            while len(waiting.get_map()) < 8:
                start()
            for key, _ in waiting.select(1):
                waiting.unregister(key.fileobj)
                key.fileobj.close()

    for _ in range(threads):
        threading.Thread(target=connector, daemon=True).start()
    while True:
        time.sleep(60)


if __name__ == "__main__":
    if sys.argv[1] == "hold":
        hold(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "client":
        client(sys.argv[2], float(sys.argv[3]), *map(float, sys.argv[4:5]))
    elif sys.argv[1] == "flood":
        flood(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "crowd":
        crowd(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit(__doc__)
