#!/usr/bin/env python3
"""Connections that hold a server's slots, from loopback only.

  attackers.py PORT MODE COUNT SECONDS
    MODE idle:     each connection sends GET /london, reads the answer, then
                   sits idle; when the server closes it, it connects again
    MODE slowhead: each connection sends a request head one byte every 5 s;
                   when the server closes it, it connects again
    MODE silent:   each connection sends nothing; when the server closes it,
                   it connects again

Ends by itself after SECONDS and prints what happened on one line."""
import asyncio
import resource
import sys

HOST = "127.0.0.1"  # never anything else
HEAD = b"GET /london HTTP/1.1\r\nHost: x\r\nUser-Agent: attacker\r\nAccept: */*\r\n\r\n"


async def hold(port, mode, stats, stop):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 5)
        except (OSError, asyncio.TimeoutError):
            stats["refused"] += 1
            await asyncio.sleep(0.5)
            continue
        stats["connects"] += 1
        try:
            if mode == "idle":
                writer.write(HEAD)
                await writer.drain()
                await reader.readuntil(b"\r\n\r\n")
                stats["answers"] += 1
                while not stop.is_set() and await reader.read(65536):
                    pass
            elif mode == "silent":
                while not stop.is_set():
                    try:
                        if await asyncio.wait_for(reader.read(65536), 1) == b"":
                            break
                    except asyncio.TimeoutError:
                        pass
            else:
                for i in range(len(HEAD) - 1):  # never the last byte
                    writer.write(HEAD[i:i + 1])
                    await writer.drain()
                    try:
                        if await asyncio.wait_for(reader.read(65536), 5) == b"":
                            break
                    except asyncio.TimeoutError:
                        pass
                    if stop.is_set():
                        break
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        stats["closed"] += 1
        writer.close()


async def main():
    port, mode, count, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    assert mode in ("idle", "slowhead", "silent") and 0 < count <= 10000 and 0 < seconds <= 600
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 100)), hard))
    stats = {"connects": 0, "answers": 0, "closed": 0, "refused": 0}
    stop = asyncio.Event()
    tasks = [asyncio.create_task(hold(port, mode, stats, stop)) for _ in range(count)]
    await asyncio.sleep(seconds)
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    print(f"{mode} x{count}: {stats['connects']} connections, {stats['answers']} answers, "
          f"{stats['closed']} closed by the server, {stats['refused']} refused")


asyncio.run(main())
