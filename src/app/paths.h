#pragma once

#include <QString>

namespace velmora {

// Every location the application writes, apart from the user's media, below
// one per-user data directory. Only `root` is stored; the rest is derived.
struct RuntimePaths {
  QString root;

  QString database() const;                       // queue.sqlite3
  QString twitch_database() const;                // twitch.sqlite3
  QString live_database() const;                  // live.sqlite3
  QString import_database() const;                // imports.sqlite3
  QString settings() const;                       // settings.json
  QString logs() const;                           // logs/
  QString engine_dir() const;                     // engine/
  QString engine_executable() const;              // engine/yt-dlp(.exe)
  QString previous_engine_executable() const;     // engine/yt-dlp.previous(.exe)
  QString application_updates() const;            // updates/
  QString youtube_verification_profiles() const;  // youtube-verification/

  // Creates root and the logs, engine, updates and youtube-verification folders.
  // Idempotent. Throws FileError when a folder cannot be created.
  void ensure_exists() const;

  bool operator==(const RuntimePaths&) const = default;
};

// The per-user data directory: %LOCALAPPDATA%\Velmora\Velmora Downloader on
// Windows, the generic data location + Velmora/Velmora Downloader elsewhere.
QString default_data_directory();

// The record for the per-user data directory, with its folders created.
RuntimePaths get_runtime_paths();

}  // namespace velmora
