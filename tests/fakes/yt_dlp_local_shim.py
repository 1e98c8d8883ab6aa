#!/usr/bin/env python3
"""Runs the real yt-dlp with YouTube (and Reddit) links swapped for local files.

VELMORA_SHIM_BASE names the local server (http://127.0.0.1:PORT); a link such
as https://youtube.com/watch?v=AbCdEf12345 becomes BASE/AbCdEf12345.mp4, which
the engine's generic extractor reads with the same media id. A Reddit post
link https://www.reddit.com/r/SUB/comments/ID becomes BASE/ID.mp4 the same
way, so a queue can mix YouTube with another site. Every other argument
reaches yt-dlp unchanged.

VELMORA_SHIM_EXT names the served files' extension instead of "mp4" (for
example "m3u8": HLS playlists tell the engine their codecs, so imports can
plan them). VELMORA_SHIM_SEARCH names the video ID that every one-result
search ("ytsearch1:...") finds.

VELMORA_SHIM_BOT_CHECK ("ID:N:COUNTER_FILE") answers the first N runs that
name the video ID the way YouTube's bot check makes yt-dlp fail, counting the
runs in COUNTER_FILE.
"""
import os
import re
import shutil
import sys

PATTERN = re.compile(r"^https?://(?:www\.|m\.|music\.)?(?:youtube\.com/(?:watch\?v=|shorts/|live/)|youtu\.be/)"
                     r"([A-Za-z0-9_-]{11})")
OTHER_SITE = re.compile(r"^https?://(?:www\.|old\.)?reddit\.com/r/[A-Za-z0-9_]+/comments/([A-Za-z0-9_-]+)")


def answer_bot_check(argv):
    setting = os.environ.get("VELMORA_SHIM_BOT_CHECK", "")
    if not setting:
        return
    video, count, counter = setting.split(":", 2)
    if not any(PATTERN.match(arg) and PATTERN.match(arg).group(1) == video for arg in argv):
        return
    seen = 0
    if os.path.exists(counter):
        with open(counter, encoding="utf-8") as f:
            seen = int(f.read().strip() or 0)
    if seen >= int(count):
        return
    with open(counter, "w", encoding="utf-8") as f:
        f.write(str(seen + 1))
    sys.stderr.write(f"ERROR: [youtube] {video}: Sign in to confirm you\u2019re not a bot. Use --cookies-from-browser "
                     "or --cookies for the authentication.\n")
    sys.exit(1)


def main():
    answer_bot_check(sys.argv[1:])
    base = os.environ["VELMORA_SHIM_BASE"].rstrip("/")
    query = os.environ.get("VELMORA_SHIM_QUERY", "")  # e.g. "?rate=40000" to throttle
    ext = os.environ.get("VELMORA_SHIM_EXT", "mp4")
    search = os.environ.get("VELMORA_SHIM_SEARCH", "")
    args = []
    for arg in sys.argv[1:]:
        match = PATTERN.match(arg) or OTHER_SITE.match(arg)
        if match:
            arg = f"{base}/{match.group(1)}.{ext}{query}"
        elif search and arg.startswith("ytsearch"):
            arg = f"{base}/{search}.{ext}{query}"
        args.append(arg)
    real = shutil.which("yt-dlp")
    os.execv(real, [real] + args)


if __name__ == "__main__":
    main()
