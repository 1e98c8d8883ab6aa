#!/usr/bin/env python3
"""Stands in for a recording backend where the real one cannot show a case.

Modes (first argument):
  lines            prints a few output lines, one with a CR ending, and exits 3
  tree PIDFILE     starts a child that keeps running, writes its pid, prints "ready", waits
  stubborn         ignores SIGTERM, prints "ready", waits
  slow             waits far longer than any test limit
Called as the engine's metadata probe (with --dump-single-json) it answers
that the channel is live, or waits for ever when the link contains "slow".
"""
import json
import os
import signal
import subprocess
import sys
import time


def main():
    if "--dump-single-json" in sys.argv:
        if "slow" in sys.argv[-1]:
            time.sleep(600)
        print("[generic] probing", file=sys.stderr)
        print(json.dumps({"id": "abc123", "title": "Evening stream", "is_live": True, "channel": "Someone"}))
        return 0
    mode = sys.argv[1] if len(sys.argv) > 1 else "lines"
    if mode == "lines":
        sys.stdout.write("[cli][info] Opening stream: 1080p60 (hls)\n")
        sys.stdout.write("[download] Written 1.00 MiB (2s @ 512.00 KiB/s)\r")
        sys.stdout.write("velmora-progress:1048576:524288.5:12.5%\n")
        sys.stdout.write("error: no playable streams found on https://cdn.example/x.m3u8?sig=secret\n")
        sys.stdout.flush()
        return 3
    if mode == "tree":
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
        with open(sys.argv[2], "w") as handle:
            handle.write(str(child.pid))
        print("ready", flush=True)
        time.sleep(600)
        return 0
    if mode == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        print("ready", flush=True)
        time.sleep(600)
        return 0
    if mode == "slow":
        time.sleep(600)
        return 0
    print("unknown mode " + mode, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
