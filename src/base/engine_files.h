#pragma once

#include <QString>

namespace velmora {

// File names of the engine in the engine folder: "yt-dlp.exe",
// "yt-dlp.previous.exe" (kept for rollback) and "yt-dlp.new.exe" (a verified
// download before it replaces the current one); without ".exe" off Windows.
#ifdef _WIN32
inline QString engine_executable_name() {
  return QStringLiteral("yt-dlp.exe");
}
inline QString previous_engine_executable_name() {
  return QStringLiteral("yt-dlp.previous.exe");
}
inline QString new_engine_executable_name() {
  return QStringLiteral("yt-dlp.new.exe");
}
#else
inline QString engine_executable_name() {
  return QStringLiteral("yt-dlp");
}
inline QString previous_engine_executable_name() {
  return QStringLiteral("yt-dlp.previous");
}
inline QString new_engine_executable_name() {
  return QStringLiteral("yt-dlp.new");
}
#endif

}  // namespace velmora
