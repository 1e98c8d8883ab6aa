#!/usr/bin/env python3
"""Stands in for yt-dlp's metadata modes where the real program would need the
internet (YouTube searches, channels, locked browser cookies, bot checks).

The source is the argument after "--"; words in it choose the behaviour.
FAKE_PROBE_LOG, when set, names a file that receives one JSON line per call
with the arguments, so tests can see exactly what was run.
"""
import json
import os
import sys
import time

args = sys.argv[1:]
if "--help" in args:
    print("Usage: yt-dlp [OPTIONS] URL [URL...]")
    sys.exit(0)

log = os.environ.get("FAKE_PROBE_LOG")
if log:
    with open(log, "a", encoding="utf-8") as handle:
        handle.write(json.dumps(args) + "\n")

source = args[args.index("--") + 1] if "--" in args else (args[-1] if args else "")


def video(video_id, title="Fake video"):
    return {
        "id": video_id,
        "title": title,
        "extractor": "youtube",
        "duration": 60,
        "webpage_url": "https://www.youtube.com/watch?v=" + video_id,
        "formats": [
            {"format_id": "140", "ext": "m4a", "acodec": "mp4a.40.2", "vcodec": "none", "abr": 129.5},
            {"format_id": "251", "ext": "webm", "acodec": "opus", "vcodec": "none", "abr": 135.0},
            {"format_id": "136", "ext": "mp4", "acodec": "none", "vcodec": "avc1.4d401f", "height": 720, "tbr": 1500},
        ],
    }


def flat(video_id, **extra):
    entry = {"_type": "url", "ie_key": "Youtube", "id": video_id, "title": "Video " + video_id,
             "url": "https://www.youtube.com/watch?v=" + video_id, "channel": "Kanal"}
    entry.update(extra)
    return entry


def fail(text, code=1):
    sys.stderr.write(text + "\n")
    sys.exit(code)


if "slow" in source:
    time.sleep(30)

if "--flat-playlist" in args:
    if "PLfail" in source:
        fail("ERROR: [youtube:tab] PLfail: The playlist does not exist")
    if "@tabs" in source and not source.rstrip("/").endswith(("/videos", "/shorts", "/streams")):
        base = source.rstrip("/")
        print(json.dumps({"_type": "playlist", "id": "UCtabs", "title": "Tabs - Home", "entries": [
            {"_type": "url", "ie_key": "YoutubeTab", "url": base + "/videos", "title": "Tabs - Videos"},
            {"_type": "url", "ie_key": "YoutubeTab", "url": base + "/shorts", "title": "Tabs - Shorts"},
            {"_type": "url", "ie_key": "YoutubeTab", "url": base + "/streams", "title": "Tabs - Live"},
            {"_type": "url", "ie_key": "YoutubeTab", "url": "https://www.youtube.com/playlist?list=PLlinked",
             "title": "A playlist the channel shows"},
        ]}))
        sys.exit(0)
    if source.endswith("/streams"):
        fail("ERROR: [youtube:tab] This channel does not have a streams tab")
    if source.endswith("/shorts"):
        print(json.dumps({"_type": "playlist", "title": "Tabs - Shorts", "entries": [flat("short000001")]}))
        sys.exit(0)
    if "PLnested" in source:
        print(json.dumps({"_type": "playlist", "title": "Verschachtelt", "entries": [
            {"_type": "playlist", "title": "Inner", "entries": [flat("nested00001"), flat("nested00002")]},
            flat("outer000001", availability="needs_auth"),
            None,
            {"_type": "url", "ie_key": "YoutubePlaylist", "url": "https://www.youtube.com/playlist?list=PLx"},
        ]}))
        sys.exit(0)
    count = 1500 if "PLhuge" in source else 3
    items = []
    wanted = None
    if "--playlist-items" in args:
        first, last = args[args.index("--playlist-items") + 1].split(":")
        wanted = range(int(first), int(last) + 1)
    for i in range(1, count + 1):
        if wanted is None or i in wanted:
            items.append(flat("vid%08d" % i))
    print(json.dumps({"_type": "playlist", "title": "Meine Liste", "entries": items}))
    sys.exit(0)

if "forbidden" in source:
    fail("ERROR: [youtube] abcDEF12345: Sign in to confirm you\u2019re not a bot. Use --cookies-from-browser")
if "locked" in source and "--cookies-from-browser" in args:
    fail("ERROR: Could not copy Chrome cookie database. See https://github.com/yt-dlp/yt-dlp/issues/7271")
if "empty-fail" in source:
    sys.exit(1)
if "not-json" in source:
    print("{broken")
    fail("ERROR: Unable to extract data")

if "playlist-answer" in source:
    print(json.dumps({"_type": "playlist", "id": "PLanswer", "entries": [video("abcDEF12345")]}))
    sys.exit(0)

if source.startswith("ytsearch1:"):
    print(json.dumps({"_type": "playlist", "id": source, "entries": [video("srch1234567", source[10:])]}))
    sys.exit(0)

print(json.dumps(video("abcDEF12345")))
if "warning-after" in source:
    print("WARNING: [youtube] Falling back to generic n function search")
if "strict-fail" in source:
    fail("ERROR: [youtube] abcDEF12345: Requested format is not available")
sys.exit(0)
