#!/usr/bin/env python3
# One client floods dayfold-server with sync calls whose tokens do not exist, from several
# processes and many connections, while another user (another address, 127.0.0.2) makes an
# empty sync every 20 ms or so. Prints the flood's answers and rate, and the other user's
# sync times as p50 / p99 / max with every status other than 200.
#   usage: token-flood.py SERVER-BINARY [--database URL] [--seconds N] [--processes N]
#          [--connections N per process]
# Without --database the server uses SQLite in a fresh data folder.
import argparse
import asyncio
import glob
import json
import multiprocessing
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

OTHER_ADDRESS = "127.0.0.2"


def request(path, body, token=""):
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n")
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    return (head + "\r\n" + body).encode()


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head[9:12])
    match = re.search(rb"(?i)content-length:\s*(\d+)", head)
    body = await reader.readexactly(int(match.group(1))) if match else b""
    return status, body


def call(port, path, payload, token="", source=None):
    """One call on a connection of its own: (status, parsed body)."""
    async def run():
        reader, writer = await asyncio.open_connection(
            "127.0.0.1", port, local_addr=(source, 0) if source else None)
        writer.write(request(path, json.dumps(payload), token))
        status, body = await read_answer(reader)
        writer.close()
        return status, json.loads(body or b"null")
    return asyncio.run(run())


def mailed_code(data, email):
    for path in sorted(glob.glob(os.path.join(data, "mail", "*.eml")), key=os.path.getmtime,
                       reverse=True):
        text = open(path, encoding="utf-8", errors="replace").read()
        if email in text:
            found = re.search(r"\b(\d{6})\b", text.split("\n\n", 1)[-1])
            if found:
                return found.group(1)
    raise RuntimeError("no code mailed to " + email)


def sign_up(port, data, email):
    status, body = call(port, "/api/register",
                        {"name": "Other", "email": email, "password": "flood-password"},
                        source=OTHER_ADDRESS)
    if status != 200:
        raise RuntimeError(f"register: {status} {body}")
    for _ in range(100):
        try:
            code = mailed_code(data, email)
            break
        except RuntimeError:
            time.sleep(0.05)
    status, body = call(port, "/api/verify", {"email": email, "code": code, "device": "bench"},
                        source=OTHER_ADDRESS)
    if status != 200:
        raise RuntimeError(f"verify: {status} {body}")
    return body["token"]


def flood_process(port, connections, seconds, queue):
    async def one(serial, until, counts):
        body = '{"cursor":0,"changes":[]}'
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            counts["connect failed"] = counts.get("connect failed", 0) + 1
            return
        n = 0
        while time.monotonic() < until:
            writer.write(request("/api/sync", body, f"no-such-token-{os.getpid()}-{serial}-{n}"))
            n += 1
            try:
                status, _ = await read_answer(reader)
            except (asyncio.IncompleteReadError, ConnectionError):
                counts["closed"] = counts.get("closed", 0) + 1
                try:
                    reader, writer = await asyncio.open_connection("127.0.0.1", port)
                except OSError:
                    return
                continue
            counts[status] = counts.get(status, 0) + 1
        writer.close()

    async def run():
        counts = {}
        until = time.monotonic() + seconds
        await asyncio.gather(*(one(i, until, counts) for i in range(connections)))
        return counts

    queue.put(asyncio.run(run()))


def prober(port, token, seconds):
    async def run():
        times, statuses = [], {}
        until = time.monotonic() + seconds
        reader, writer = await asyncio.open_connection("127.0.0.1", port,
                                                       local_addr=(OTHER_ADDRESS, 0))
        while time.monotonic() < until:
            start = time.monotonic()
            writer.write(request("/api/sync", '{"cursor":0,"changes":[]}', token))
            try:
                status, _ = await asyncio.wait_for(read_answer(reader), 30)
            except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
                status = 0
                writer.close()
                reader, writer = await asyncio.open_connection("127.0.0.1", port,
                                                               local_addr=(OTHER_ADDRESS, 0))
            times.append((time.monotonic() - start) * 1000)
            statuses[status] = statuses.get(status, 0) + 1
            await asyncio.sleep(0.02)
        writer.close()
        return times, statuses
    return asyncio.run(run())


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--database", default="")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--connections", type=int, default=150)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="dayfold-flood-") as top:
        data = os.path.join(top, "data")
        web = os.path.join(top, "web")
        os.makedirs(web)
        open(os.path.join(web, "index.html"), "w").write("<!doctype html><title>Dayfold</title>")
        command = [args.server, "--listen", "127.0.0.1:0", "--data", data, "--web", web]
        if args.database:
            command += ["--database", args.database]
        log = open(os.path.join(top, "server.log"), "w+")
        server = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
        try:
            port = 0
            for _ in range(600):
                log.seek(0)
                found = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", log.read())
                if found:
                    port = int(found.group(1))
                    break
                time.sleep(0.05)
            if not port:
                raise RuntimeError("dayfold-server did not start")
            token = sign_up(port, data, f"other-{os.getpid()}@example.com")

            queue = multiprocessing.Queue()
            floods = [multiprocessing.Process(target=flood_process,
                                              args=(port, args.connections, args.seconds, queue))
                      for _ in range(args.processes)]
            for p in floods:
                p.start()
            time.sleep(1)  # the flood's connections are open
            times, statuses = prober(port, token, args.seconds - 2)
            counts = {}
            for _ in floods:
                for status, n in queue.get().items():
                    counts[status] = counts.get(status, 0) + n
            for p in floods:
                p.join()
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=30)

    total = sum(n for status, n in counts.items() if isinstance(status, int))
    print(f"flood: {args.processes} processes x {args.connections} connections, "
          f"{args.seconds:.0f} s: {total / args.seconds:.0f} answers/s; "
          + ", ".join(f"{status} x{n}" for status, n in sorted(counts.items(), key=str)))
    other = ", ".join(f"{status} x{n}" for status, n in sorted(statuses.items()))
    print(f"another user's syncs: {len(times)}; p50 {quantile(times, 0.5):.1f} ms, "
          f"p99 {quantile(times, 0.99):.1f} ms, max {max(times):.1f} ms; {other}")
    ok = set(statuses) == {200} and quantile(times, 0.99) <= 1000
    print(f"goal (all 200, p99 within 1 s): {'met' if ok else 'MISSED'}")


if __name__ == "__main__":
    sys.exit(main())
