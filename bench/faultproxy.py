#!/usr/bin/env python3
"""An HTTP/1.1 proxy that injects the faults of a real network and of a busy server.

    faultproxy.py LISTEN_PORT TARGET_PORT [--reset SHARE] [--busy SHARE] [--retry-after SECONDS]
                  [--stall SHARE] [--refuse-after N --refuse-for SECONDS] [--seed N]
                  [--log FILE]

Each client connection gets its own upstream connection on 127.0.0.1:TARGET_PORT and keeps
it for as many requests as the client sends (keep-alive, as a server's own proxy would). For
each request it draws, from --seed:

  --reset SHARE   the request goes to the server, which does it; its answer is relayed up to
                  its head and half its body (nothing of an answer without a body), then the
                  connection is reset (the answer is lost)
  --busy SHARE    answered "503 Service Unavailable" with "Retry-After: SECONDS" (default 1)
                  by the proxy itself; the server never sees it
  --stall SHARE   the answer is relayed up to its head and half its body, then nothing more
                  moves until the client gives up and leaves

--refuse-after N --refuse-for SECONDS: after the N-th request the proxy stops listening (new
connections are refused, the open ones are cut) for that long, then listens again.
--log FILE: one line per fault ("reset", "busy", "stall", "refused"), so that a benchmark can
count them. Listens on 127.0.0.1 only; runs until killed. Works with bench/delayproxy.py in
front of it (client -> delayproxy -> faultproxy -> server) for faults at a round trip.
"""
import argparse
import asyncio
import random
import socket
import struct


class Faults:
    def __init__(self, args):
        self.args = args
        self.random = random.Random(args.seed)
        self.requests = 0
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.server = None
        self.open = set()

    def note(self, what):
        if self.log:
            self.log.write(what + "\n")

    def draw(self):
        self.requests += 1
        a = self.args
        if a.refuse_after and self.requests == a.refuse_after:
            asyncio.get_running_loop().create_task(refuse_for(self, a.refuse_for))
        x = self.random.random()
        if x < a.reset:
            return "reset"
        if x < a.reset + a.busy:
            return "busy"
        if x < a.reset + a.busy + a.stall:
            return "stall"
        return None


async def read_head(reader):
    """The bytes of one message head, up to and with its blank line; b"" at end of stream."""
    try:
        return await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        return e.partial if e.partial else b""


def header(head, name):
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name:
            return value.strip()
    return None


async def read_body(reader, head, status=None, method=b""):
    """The body of a message with `head`: by Content-Length, chunked, or (an answer) to the end."""
    if status is not None and (100 <= status < 200 or status in (204, 304) or method == b"HEAD"):
        return b"", True
    length = header(head, b"content-length")
    if length is not None:
        return await reader.readexactly(int(length)), True
    coding = header(head, b"transfer-encoding")
    if coding is not None and coding.lower() == b"chunked":
        body = b""
        while True:
            line = await reader.readuntil(b"\r\n")
            size = int(line.split(b";")[0], 16)
            body += line + await reader.readexactly(size + 2)
            if size == 0:
                return body, True
    if status is None:
        return b"", True  # a request without a body
    return await reader.read(), False  # delimited by the end of the connection


def reset(writer):
    """Closes with a reset instead of an orderly end."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


async def handle(client_reader, client_writer, faults, target_port):
    faults.open.add(client_writer)
    up_writer = None
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target_port)
        while True:
            head = await read_head(client_reader)
            if not head.endswith(b"\r\n\r\n"):
                return
            body, _ = await read_body(client_reader, head)
            fault = faults.draw()
            if fault == "busy":
                faults.note("busy")
                client_writer.write(b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: " +
                                    faults.args.retry_after.encode() +
                                    b"\r\nContent-Length: 0\r\n\r\n")
                await client_writer.drain()
                continue
            up_writer.write(head + body)
            await up_writer.drain()
            method = head.split(b" ", 1)[0]
            answer = await read_head(up_reader)
            if not answer.endswith(b"\r\n\r\n"):
                return
            status = int(answer.split(b" ")[1])
            answer_body, framed = await read_body(up_reader, answer, status, method)
            if fault in ("reset", "stall"):
                faults.note(fault)
                # Without a body, nothing of the answer: a head cut short may read as whole.
                cut = answer + answer_body[:len(answer_body) // 2] if answer_body else b""
                client_writer.write(cut)
                await client_writer.drain()
                if fault == "reset":
                    reset(client_writer)
                    return
                await client_reader.read()  # nothing moves until the client leaves
                return
            client_writer.write(answer + answer_body)
            await client_writer.drain()
            if not framed:
                return
    except (ConnectionError, OSError, asyncio.IncompleteReadError, ValueError, IndexError):
        pass
    finally:
        faults.open.discard(client_writer)
        for w in (up_writer, client_writer):
            if w is not None:
                try:
                    w.close()
                except Exception:
                    pass


async def listen(faults, listen_port, target_port):
    faults.server = await asyncio.start_server(
        lambda r, w: handle(r, w, faults, target_port), "127.0.0.1", listen_port,
        reuse_address=True)


async def refuse_for(faults, seconds):
    faults.note("refused")
    faults.server.close()
    for w in list(faults.open):
        reset(w)
    await asyncio.sleep(seconds)
    await listen(faults, faults.args.listen_port, faults.args.target_port)


async def main(args):
    faults = Faults(args)
    await listen(faults, args.listen_port, args.target_port)
    await asyncio.Event().wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("listen_port", type=int)
    parser.add_argument("target_port", type=int)
    parser.add_argument("--reset", type=float, default=0.0)
    parser.add_argument("--busy", type=float, default=0.0)
    parser.add_argument("--retry-after", default="1")
    parser.add_argument("--stall", type=float, default=0.0)
    parser.add_argument("--refuse-after", type=int, default=0)
    parser.add_argument("--refuse-for", type=float, default=0.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--log")
    asyncio.run(main(parser.parse_args()))
