#!/usr/bin/python3
"""A stand-in for the browser on its debugging pipe (requests on descriptor 3, answers on 4, each
message ending in a NUL), for the cases the real one cannot be made to show on demand.

FAKE_BROWSER_MODE=silent: reads and never answers. FAKE_BROWSER_MODE=die-on-navigate (the default):
answers the start-up calls and ends at once, unanswered, when asked to navigate. Either way it
lives at most 60 seconds.
"""
import json
import os
import signal

signal.alarm(60)
mode = os.environ.get("FAKE_BROWSER_MODE", "die-on-navigate")
results = {
    "Target.createTarget": {"targetId": "T1"},
    "Target.attachToTarget": {"sessionId": "S1"},
    "Page.getFrameTree": {"frameTree": {"frame": {"id": "F1"}}},
}
pending = b""
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        break
    pending += chunk
    while b"\0" in pending:
        message, pending = pending.split(b"\0", 1)
        request = json.loads(message)
        if mode == "silent":
            continue
        if request["method"] == "Page.navigate":
            os._exit(0)
        answer = {"id": request["id"], "result": results.get(request["method"], {})}
        os.write(4, json.dumps(answer).encode() + b"\0")
