#!/usr/bin/env python3
"""Stand-in for yt-dlp that never finishes a download.

"--version", "--help" and a run without a source (an option check) answer at
once. Any other run appends its process id to the file named by
VELMORA_FAKE_ENGINE_PIDS and then keeps growing a .part
file in its output folder, a little every 50 ms, for up to two minutes, the
way a real download does while the application that started it is killed.
"""
import os
import sys
import time


def output_folder(args):
    if "--output" in args:
        return os.path.dirname(args[args.index("--output") + 1].replace("%%", "%")) or os.getcwd()
    return os.getcwd()


def main():
    args = sys.argv[1:]
    if "--version" in args:
        print("2025.04.30")
        return 0
    if "--help" in args:
        print("Usage: yt-dlp [OPTIONS] URL\n  --js-runtimes RUNTIMES   JavaScript runtimes")
        return 0
    if not args or "://" not in args[-1]:
        # Started without a source (the option check): answer like the real program.
        sys.stderr.write("yt-dlp: error: You must provide at least one URL.\n")
        return 2
    with open(os.environ["VELMORA_FAKE_ENGINE_PIDS"], "a", encoding="utf-8") as f:
        f.write(f"{os.getpid()}\n")
    folder = output_folder(args)
    os.makedirs(folder, exist_ok=True)
    part = os.path.join(folder, "Slow [AbCdEf12345].webm.part")
    print("[download] Destination: " + part, flush=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        with open(part, "ab") as f:
            f.write(b"x" * 1024)
        time.sleep(0.05)
    return 1


if __name__ == "__main__":
    sys.exit(main())
