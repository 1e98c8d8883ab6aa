#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace velmora {

// A file name without its last extension, and that extension with its dot
// (a leading dot starts no extension).
QString stem_of(const QString& name);
QString suffix_of(const QString& name);
// The absolute path with "." and ".." resolved, without touching the disk.
QString absolute_clean(const QString& path);

// Whether a file in the staging folder is one of the engine's working files
// rather than a finished result: partial downloads (".part"), fragments
// (".part-Frag3"), resume notes (".ytdl"), post-processing temporaries
// ("x.temp.mp3", "x.orig.m4a") and the separate streams waiting to be merged
// ("x [id].f137.mp4"). Such files belong to a job that is still running.
bool is_working_file(const QString& file_name);

// Subtitle files by extension (".vtt", ".srt", ...).
bool is_subtitle_file(const QString& file_name);

// The finished files of one job in the shared staging folder `folder`.
//
// `reported` are the paths the run named, in order (metadata lines and
// destination lines); `moved_into_place` is the part of them the engine
// announced after its final move. Only paths directly inside `folder` count:
// engine output carries site-controlled text, and a path taken from it must
// never make us move someone else's file.
//
// The announced files are the job's results. Other jobs may be working on the
// same media in the same folder at the same time, so files are looked up by
// their stem or by the bracketed media id only when an announced file is
// missing (a conversion after the announcement changed its extension) – or,
// when nothing was announced, when a reported file is missing – and working
// files are never taken. The media id is the last resort, and then only for
// files written since `run_started` (when valid). Subtitles written beside a
// result under its exact stem ("x [id].en.vtt") belong to it.
QStringList resolve_job_outputs(const QStringList& reported, const QStringList& moved_into_place, const QString& folder,
                                const QString& media_id, const QDateTime& run_started = QDateTime());

}  // namespace velmora
