#pragma once

#include <QString>
#include <optional>

#include "base/engine_files.h"

namespace velmora {

// The engine to run: the copy in `engine_folder` when it holds one, else the
// yt-dlp on the program search path (a distribution's package), else the
// engine-folder path, so that callers report it as missing.
QString resolve_engine_executable(const QString& engine_folder);

// The ffmpeg to hand to the engine and to finish recordings with: beside our
// executable (or in its "ffmpeg" folder), else on the search path, else nothing.
std::optional<QString> find_ffmpeg();

}  // namespace velmora
