#!/usr/bin/python3
"""Independent ICE agent for the tests: an aioice Connection driven by lines on stdin/stdout.

Prints: "ufrag X", "pwd X", "cand a=candidate:...", "gathered"; reads the same plus "end";
then connects, prints "connected", answers the first datagram with "echo:" + it, prints "echoed".
"""
import asyncio
import sys

from aioice import Candidate, Connection


async def main(controlling):
    conn = Connection(ice_controlling=controlling, components=1, use_ipv6=False)
    await conn.gather_candidates()
    print("ufrag " + conn.local_username)
    print("pwd " + conn.local_password)
    for c in conn.local_candidates:
        print("cand a=candidate:" + c.to_sdp())
    print("gathered", flush=True)
    loop = asyncio.get_running_loop()
    while True:
        line = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if not line:
            return 1
        if line.startswith("ufrag "):
            conn.remote_username = line[6:]
        elif line.startswith("pwd "):
            conn.remote_password = line[4:]
        elif line.startswith("cand a=candidate:"):
            await conn.add_remote_candidate(Candidate.from_sdp(line[len("cand a=candidate:"):]))
        elif line == "end":
            await conn.add_remote_candidate(None)
            break
    await asyncio.wait_for(conn.connect(), 20)
    print("connected", flush=True)
    data = await asyncio.wait_for(conn.recv(), 10)
    await conn.send(b"echo:" + data)
    print("echoed", flush=True)
    await asyncio.sleep(1)
    await conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(asyncio.wait_for(main(sys.argv[1] == "controlling"), 40)))
