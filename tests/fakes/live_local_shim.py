#!/usr/bin/env python3
"""Runs the real yt-dlp or Streamlink with live channel links swapped for local streams.

Usage: live_local_shim.py yt-dlp|streamlink ARGS...

VELMORA_LIVE_SHIM_MAP names a JSON file such as
{"twitch/alpha": "http://127.0.0.1:PORT/alpha/live.m3u8", "youtube/@beta": ..., "kick/gamma": ...}.
It is read on every start, so a test can point a channel at a new broadcast
while the application runs. A Twitch, Kick or YouTube channel link that the
map does not know goes to a closed local port: nothing ever leaves the machine.
Every other argument reaches the real program unchanged.
"""
import json
import os
import re
import shutil
import sys

CHANNEL = re.compile(r"^https?://(?:www\.|m\.)?(?:(twitch)\.tv/([^/?#]+)|(kick)\.com/([^/?#]+)|"
                     r"(youtube)\.com/(@[^/?#]+)(?:/live)?)/?(?:[?#].*)?$", re.IGNORECASE)
NOWHERE = "http://127.0.0.1:9/offline/live.m3u8"


def main():
    program, arguments = sys.argv[1], sys.argv[2:]
    with open(os.environ["VELMORA_LIVE_SHIM_MAP"], encoding="utf-8") as handle:
        streams = {key.lower(): url for key, url in json.load(handle).items()}
    mapped = []
    for argument in arguments:
        match = CHANNEL.match(argument)
        if match:
            platform, name = [part for part in match.groups() if part]
            argument = streams.get(f"{platform}/{name}".lower(), NOWHERE)
        mapped.append(argument)
    real = shutil.which(program)
    os.execv(real, [real] + mapped)


if __name__ == "__main__":
    main()
