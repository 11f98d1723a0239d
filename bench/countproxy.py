#!/usr/bin/env python3
"""A TCP proxy that counts the bytes it relays: what a client really moved over the wire.

    countproxy.py LISTEN_PORT TARGET_PORT COUNT_FILE

Every client connection gets its own upstream connection on 127.0.0.1:TARGET_PORT. When a
connection ends, one line "<bytes client to server> <bytes server to client>" is appended to
COUNT_FILE, so the sum of the lines since a mark is what was moved since then (headers
included). Listens on 127.0.0.1 only; runs until killed.
"""
import socket
import sys
import threading

lock = threading.Lock()


def pump(src, dst, counts, index):
    try:
        while True:
            data = src.recv(1 << 18)
            if not data:
                break
            counts[index] += len(data)
            dst.sendall(data)
    except OSError:
        pass
    for s in (dst, src):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client, target_port, count_file):
    counts = [0, 0]
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    up = threading.Thread(target=pump, args=(client, upstream, counts, 0))
    up.start()
    pump(upstream, client, counts, 1)
    up.join()
    client.close()
    upstream.close()
    with lock, open(count_file, "a") as out:
        out.write(f"{counts[0]} {counts[1]}\n")


def main():
    listen_port, target_port, count_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(64)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client, target_port, count_file), daemon=True).start()


if __name__ == "__main__":
    main()
