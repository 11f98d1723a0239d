#!/usr/bin/env python3
"""A TLS server that speaks just enough HTTP/2 to answer GETs, and resets the stream of the
second request it gets, as a server does that drops one request and keeps its connection.

    h2_resetter.py FD CERT KEY LOG

Accepts connections on FD, a listening socket it inherits (so that a client may connect as
soon as it is started), and offers h2 alone. Every request is answered "200" with the body
"plain", except the second of all, whose stream is reset (RST_STREAM, INTERNAL_ERROR) with
the connection left open. Each request appends a line to LOG: "<connection> answered" or
"<connection> reset", the connection numbered from 1 in the order they came.
"""
import ssl
import struct
import threading

from h2_pretender import accept_forever

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS = 0x0, 0x1, 0x3, 0x4
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
INTERNAL_ERROR = 0x2
STATUS_200 = b"\x88"  # ":status: 200", entry 8 of HPACK's static table

lock = threading.Lock()
requests = 0
connections = 0


def frame(kind, flags, stream, payload=b""):
    size = struct.pack(">I", len(payload))[1:]
    return size + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        piece = conn.recv(size - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def note(log, line):
    with open(log, "a") as out:
        out.write(line + "\n")


def serve(conn, log):
    global requests, connections
    with lock:
        connections += 1
        number = connections
    try:
        if read_exactly(conn, len(PREFACE)) != PREFACE:
            return
        conn.sendall(frame(SETTINGS, 0, 0))
        while True:
            head = read_exactly(conn, 9)
            size = struct.unpack(">I", b"\0" + head[:3])[0]
            kind, flags = head[3], head[4]
            stream = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
            read_exactly(conn, size)
            if kind == SETTINGS and not flags & ACK:
                conn.sendall(frame(SETTINGS, ACK, 0))
            elif kind == HEADERS and flags & END_HEADERS:
                with lock:
                    requests += 1
                    reset = requests == 2
                # Noted before the client hears of it: once it has, the log holds the line.
                if reset:
                    note(log, f"{number} reset")
                    conn.sendall(frame(RST_STREAM, 0, stream, struct.pack(">I", INTERNAL_ERROR)))
                else:
                    note(log, f"{number} answered")
                    conn.sendall(frame(HEADERS, END_HEADERS, stream, STATUS_200)
                                 + frame(DATA, END_STREAM, stream, b"plain"))
    except (OSError, ssl.SSLError, EOFError):
        pass
    finally:
        conn.close()


if __name__ == "__main__":
    accept_forever(serve, ["h2"])
