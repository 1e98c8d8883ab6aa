#!/usr/bin/env python3
"""Runs the real yt-dlp with YouTube video links swapped for local files.

VELMORA_SHIM_BASE names the local server (http://127.0.0.1:PORT); a link such
as https://youtube.com/watch?v=AbCdEf12345 becomes BASE/AbCdEf12345.mp4, which
the engine's generic extractor reads with the same media id. Every other
argument reaches yt-dlp unchanged.
"""
import os
import re
import shutil
import sys

PATTERN = re.compile(r"^https?://(?:www\.|m\.|music\.)?(?:youtube\.com/(?:watch\?v=|shorts/|live/)|youtu\.be/)"
                     r"([A-Za-z0-9_-]{11})")


def main():
    base = os.environ["VELMORA_SHIM_BASE"].rstrip("/")
    query = os.environ.get("VELMORA_SHIM_QUERY", "")  # e.g. "?rate=40000" to throttle
    args = []
    for arg in sys.argv[1:]:
        match = PATTERN.match(arg)
        args.append(f"{base}/{match.group(1)}.mp4{query}" if match else arg)
    real = shutil.which("yt-dlp")
    os.execv(real, [real] + args)


if __name__ == "__main__":
    main()
