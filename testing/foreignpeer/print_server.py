#!/usr/bin/python3
"""The print server's side of cloud print sessions on aiortc, for tests.

Driven by JSON lines on standard input, reporting JSON lines on standard
output (one object per line, "op" says what it is):
  in:  {"op": "offer", "session": id, "offer": text, "iceServers": [...]}
       {"op": "candidate", "session": id, "candidate": text}
       {"op": "close", "session": id}
  out: {"op": "ready"}
       {"op": "answer", "session": id, "answer": text} or {"op": "answer", ..., "error": text}
       {"op": "candidate", "session": id, "candidate": text}
       {"op": "state", "session": id, "state": text}
       {"op": "channel", "session": id, "label": text}         (a channel is open)
       {"op": "request", "session": id, "label": text, "body": text}
       {"op": "job", "session": id, "size": n, "sha256": hex}   (the declared size arrived)
       {"op": "received", "session": id, "size": n}             (document bytes of the job so far)
       {"op": "closed", "session": id, "label": text}          (the client closed a channel)
Offers, answers and candidates are in the client's text forms: a session
description is Base64 of {"type", "sdp"}; a candidate is the JSON
candidate-init record.

Options: --empty-reply=message sends an empty reply as one empty binary
message before the terminator, --empty-reply=terminator as the terminator
alone; --die-when-connected kills the server the moment a connection is up,
before a channel opens.
"""

import argparse
import asyncio
import base64
import gzip
import hashlib
import json
import os
import signal
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

# aioice leaves the loopback address out of its host candidates; in a private
# network namespace that is the only address there is.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

CHUNK = 65535
PRINTERS = [{"name": "Office", "description": "Front office", "authMode": ""}]
SERVER_INFO = {"version": "9.9.9", "chromeEncryption": False, "signInUserPass": True, "signInWithGoogle": False,
               "googleOAuthClientId": ""}


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def inflate(data):
    if len(data) >= 3 and data[:3] == b"\x1f\x8b\x08":
        return gzip.decompress(data)
    return data


class Session:
    def __init__(self, sid, servers, empty_reply, die_when_connected=False):
        self.sid = sid
        self.empty_reply = empty_reply
        self.die_when_connected = die_when_connected
        config = RTCConfiguration(
            iceServers=[
                RTCIceServer(urls=s.get("urls", []), username=s.get("username") or None,
                             credential=s.get("credential") or None)
                for s in servers
            ]
        )
        self.pc = RTCPeerConnection(config)
        self.mid = None
        self.job = None
        self.pc.on("datachannel", self.on_channel)
        self.pc.on("connectionstatechange", self.on_state)

    def on_state(self):
        emit({"op": "state", "session": self.sid, "state": self.pc.connectionState})
        if self.die_when_connected and self.pc.connectionState == "connected":
            os.kill(os.getpid(), signal.SIGKILL)

    def on_channel(self, ch):
        emit({"op": "channel", "session": self.sid, "label": ch.label})
        ch.on("message", lambda m: self.on_message(ch, m))
        ch.on("close", lambda: emit({"op": "closed", "session": self.sid, "label": ch.label}))

    def reply(self, ch, body):
        if isinstance(body, str):
            body = body.encode()
        if not body and self.empty_reply == "message":
            ch.send(b"")
        for i in range(0, len(body), CHUNK):
            ch.send(body[i:i + CHUNK])
        ch.send("FINISH")

    def on_message(self, ch, m):
        label = ch.label
        raw = m.encode() if isinstance(m, str) else m
        data = inflate(raw)
        if label == "JOB":
            if self.job is None:
                return
            self.job["hash"].update(data)
            self.job["got"] += len(data)
            emit({"op": "received", "session": self.sid, "size": self.job["got"]})
            if self.job["got"] >= self.job["size"] and not self.job["reported"]:
                self.job["reported"] = True
                emit({"op": "job", "session": self.sid, "size": self.job["got"],
                      "sha256": self.job["hash"].hexdigest()})
            return
        emit({"op": "request", "session": self.sid, "label": label,
              "body": data.decode("utf-8", "replace")})
        if label == "SERVERINFO":
            self.reply(ch, json.dumps(SERVER_INFO))
        elif label == "TOKEN":
            self.reply(ch, "print-token-from-aiortc")
        elif label == "PRINTER":
            self.reply(ch, json.dumps(PRINTERS))
        elif label == "JOBDETAILS":
            details = json.loads(data)
            self.job = {"size": int(details.get("fileSize", 0)), "got": 0, "hash": hashlib.sha256(),
                        "reported": False}
            self.reply(ch, "")
        elif label == "PING":
            ch.send(b"PONG-" + data)

    async def answer(self, offer_text):
        desc = json.loads(base64.b64decode(offer_text))
        for line in desc["sdp"].splitlines():
            if line.startswith("a=mid:") and self.mid is None:
                self.mid = line[len("a=mid:"):]
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=desc["sdp"], type=desc["type"].lower()))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        # aiortc gathers before it answers and puts the candidates into the
        # description; they go out one by one, as a trickling peer sends them.
        kept, candidates = [], []
        for line in self.pc.localDescription.sdp.splitlines():
            if line.startswith("a=candidate:"):
                candidates.append(line[2:])
            elif line != "a=end-of-candidates":
                kept.append(line)
        sdp = "\r\n".join(kept) + "\r\n"
        text = base64.b64encode(json.dumps({"type": "answer", "sdp": sdp}).encode()).decode()
        emit({"op": "answer", "session": self.sid, "answer": text})
        for c in candidates:
            init = {"candidate": c, "sdpMid": self.mid, "sdpMLineIndex": 0, "usernameFragment": ""}
            emit({"op": "candidate", "session": self.sid, "candidate": json.dumps(init)})

    async def add_candidate(self, text):
        init = json.loads(text)
        line = init.get("candidate", "")
        if not line:
            return
        c = candidate_from_sdp(line.split(":", 1)[1])
        # The client's candidates carry only the line index.
        c.sdpMid = init.get("sdpMid") or self.mid
        c.sdpMLineIndex = init.get("sdpMLineIndex", 0)
        await self.pc.addIceCandidate(c)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--empty-reply", choices=["message", "terminator"], default="message")
    parser.add_argument("--die-when-connected", action="store_true")
    args = parser.parse_args()
    sessions = {}
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    emit({"op": "ready"})
    while True:
        line = await reader.readline()
        if not line:
            break
        cmd = json.loads(line)
        sid = cmd.get("session")
        try:
            if cmd["op"] == "offer":
                s = Session(sid, cmd.get("iceServers", []), args.empty_reply, args.die_when_connected)
                sessions[sid] = s
                await s.answer(cmd["offer"])
            elif cmd["op"] == "candidate" and sid in sessions:
                await sessions[sid].add_candidate(cmd["candidate"])
            elif cmd["op"] == "close" and sid in sessions:
                await sessions.pop(sid).pc.close()
        except Exception as e:  # reported, never fatal: the test reads it
            emit({"op": "problem", "session": sid, "error": repr(e)})
            if cmd["op"] == "offer":
                emit({"op": "answer", "session": sid, "error": repr(e)})
    for s in sessions.values():
        await s.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
