#!/usr/bin/env python3
"""Stands in for a Chromium-based browser in the YouTube verification window.

It records its arguments (one a line) in VELMORA_BROWSER_RECORD and, like a
user who signed in, leaves a cookie store in the profile folder it was given
(--user-data-dir): an empty Chrome cookie database the real engine can read.
"""
import os
import sqlite3
import sys

SCHEMA = """
CREATE TABLE IF NOT EXISTS meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);
INSERT OR REPLACE INTO meta VALUES('version', '24');
CREATE TABLE IF NOT EXISTS cookies(creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL,
  top_frame_site_key TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, encrypted_value BLOB NOT NULL,
  path TEXT NOT NULL, expires_utc INTEGER NOT NULL, is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL,
  last_access_utc INTEGER NOT NULL, has_expires INTEGER NOT NULL, is_persistent INTEGER NOT NULL,
  priority INTEGER NOT NULL, samesite INTEGER NOT NULL, source_scheme INTEGER NOT NULL,
  source_port INTEGER NOT NULL, last_update_utc INTEGER NOT NULL);
"""


def main():
    profile = next(arg.split("=", 1)[1] for arg in sys.argv[1:] if arg.startswith("--user-data-dir="))
    os.makedirs(os.path.join(profile, "Default"), exist_ok=True)
    with sqlite3.connect(os.path.join(profile, "Default", "Cookies")) as db:
        db.executescript(SCHEMA)
    record = os.environ["VELMORA_BROWSER_RECORD"]
    with open(record + ".tmp", "w", encoding="utf-8") as out:
        out.write("\n".join(sys.argv[1:]) + "\n")
    os.replace(record + ".tmp", record)


if __name__ == "__main__":
    main()
