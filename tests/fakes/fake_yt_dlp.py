#!/usr/bin/env python3
"""Stand-in for yt-dlp in engine tests.

Copy it into a folder of its own (as "yt-dlp") together with a "scenario.json";
each run appends its arguments to "calls.jsonl" beside it and plays the next
entry of "runs" (the last one repeats):

  {"runs": [{"print": ["line", ...],       # "{dir}" becomes the output folder
             "files": {"name": "content"},  # created in the output folder first
             "touch_delay": 0.0,            # seconds between created files (distinct times)
             "spawn_child": false,           # start a grandchild that sleeps; pid in child.pid
             "sleep": 0.0,                   # seconds to wait after printing
             "exit": 0}],
   "help": "text printed for --help",        # default lists --js-runtimes
   "unknown_options": ["--print"]}           # options refused like an older build

Like the real program, a run without a source (the last argument neither a
link nor a "ytsearch" text) only checks the options: it ends with "no such
option" for the first unknown one, else with "You must provide at least one
URL." Such checks are counted in "checks.log", not in "calls.jsonl". A run
with an unknown option is refused the same way (and still recorded).

A run is terminated by SIGTERM like the real program.
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_HELP = "Usage: yt-dlp [OPTIONS] URL\n  --js-runtimes RUNTIMES   JavaScript runtimes\n"


def output_folder(args):
    if "--output" in args:
        template = args[args.index("--output") + 1]
        return os.path.dirname(template).replace("%%", "%")
    return os.getcwd()


def has_source(args):
    return bool(args) and ("://" in args[-1] or args[-1].startswith("ytsearch"))


def refuse_unknown(args, unknown):
    for arg in args:
        if arg in unknown:
            sys.stderr.write("Usage: yt-dlp [OPTIONS] URL [URL...]\n\n")
            sys.stderr.write("yt-dlp: error: no such option: %s\n" % arg)
            return True
    return False


def main():
    args = sys.argv[1:]
    with open(os.path.join(HERE, "scenario.json"), encoding="utf-8") as f:
        scenario = json.load(f)
    if args == ["--help"]:
        sys.stdout.write(scenario.get("help", DEFAULT_HELP))
        return 0
    unknown = scenario.get("unknown_options", [])
    if not has_source(args):
        with open(os.path.join(HERE, "checks.log"), "a", encoding="utf-8") as f:
            f.write(json.dumps(args) + "\n")
        if refuse_unknown(args, unknown):
            return 2
        sys.stderr.write("Usage: yt-dlp [OPTIONS] URL [URL...]\n\n")
        sys.stderr.write("yt-dlp: error: You must provide at least one URL.\n")
        return 2
    calls = os.path.join(HERE, "calls.jsonl")
    index = 0
    if os.path.exists(calls):
        with open(calls, encoding="utf-8") as f:
            index = sum(1 for _ in f)
    with open(calls, "a", encoding="utf-8") as f:
        f.write(json.dumps({"args": args, "cwd": os.getcwd()}) + "\n")
    if refuse_unknown(args, unknown):
        return 2
    runs = scenario.get("runs", [{}])
    run = runs[min(index, len(runs) - 1)]
    folder = output_folder(args)
    for name, content in run.get("files", {}).items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(content)
        time.sleep(run.get("touch_delay", 0.0))
    if run.get("spawn_child"):
        child = subprocess.Popen(["sleep", "60"])
        with open(os.path.join(HERE, "child.pid"), "w") as f:
            f.write(str(child.pid))
    for line in run.get("print", []):
        sys.stdout.write(line.replace("{dir}", folder) + "\n")
        sys.stdout.flush()
    time.sleep(run.get("sleep", 0.0))
    return run.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main())
