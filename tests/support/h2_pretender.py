#!/usr/bin/env python3
"""A TLS server that offers HTTP/2 in its handshake and cannot speak it, as a front end that
advertises h2 for a server of HTTP/1.1 alone does.

    h2_pretender.py FD CERT KEY LOG

Accepts connections on FD, a listening socket it inherits (so that a client may connect as
soon as it is started). A connection that chooses h2 gets an HTTP/1.1 answer to its
preface, which no HTTP/2 client can read, and is closed. One that chooses HTTP/1.1 (or
nothing) gets "200 OK" with the body "plain" for every request. Each connection appends
its protocol ("h2" or "http/1.1") as a line to LOG.
"""
import socket
import ssl
import sys
import threading

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nplain"


def note(log, line):
    with open(log, "a") as out:
        out.write(line + "\n")


def serve(conn, log):
    try:
        protocol = conn.selected_alpn_protocol() or "http/1.1"
        note(log, protocol)
        if protocol == "h2":
            conn.recv(1 << 16)
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        pending = b""
        while True:
            data = conn.recv(1 << 16)
            if not data:
                return
            pending += data
            # A request ends with its blank line; the client sends no bodies here.
            while b"\r\n\r\n" in pending:
                pending = pending.split(b"\r\n\r\n", 1)[1]
                conn.sendall(ANSWER)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def accept_forever(serve, protocols):
    """Runs serve(connection, log) on a thread of its own for each TLS connection accepted on
    the socket of the command line, offering `protocols` in the handshake."""
    fd, cert, key, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(protocols)
    listener = socket.socket(fileno=fd)
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn, log), daemon=True).start()


if __name__ == "__main__":
    accept_forever(serve, ["h2", "http/1.1"])
