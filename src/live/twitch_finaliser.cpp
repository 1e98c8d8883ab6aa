/*
 * Turns a Twitch recording, or the pieces of one broadcast, into one file in the chosen container
 * or audio format by running ffmpeg as a child process. finalize drives the path: a partial is
 * remuxed or a wrong container rewritten, the result is joined with matching pieces in the output
 * folder, and without a join it is moved there. Each ffmpeg step writes under a temporary name,
 * and MediaCheck surveys the inputs before the run and judges the result afterwards. Remuxing and
 * container changes report failure by throwing, joining by giving none, so finalize can go on with
 * the single file.
 */
#include "live/twitch_finaliser.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <algorithm>
#include <filesystem>

#include "base/errors.h"
#include "base/text.h"
#include "live/live_finalisation.h"
#include "live/recording.h"

namespace velmora {
namespace {

// An ffmpeg exit code of 0 is not enough for the callers: a missing or zero-byte result counts as
// a failed run.
bool non_empty_file(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.size() > 0;
}

// ffmpeg's name for the muxer, which can differ from the file extension: "ts" needs "mpegts", and
// "mkv" or an unlisted container gives "matroska".
QString ffmpeg_format(const QString& container) {
  if (container == u"mp4") return QStringLiteral("mp4");
  if (container == u"ts") return QStringLiteral("mpegts");
  return QStringLiteral("matroska");
}

// Keeps the extension together with the encoder arguments, so that a fallback to mp3 also names
// the file ".mp3".
struct AudioTarget {
  QString extension;
  QStringList arguments;
};

// The comparison is case-sensitive, so the format must arrive case-folded, as finalize passes it;
// "WAV" would end in the mp3 fallback.
AudioTarget audio_target(const QString& format) {
  if (format == u"wav") return {format, {"-vn", "-c:a", "pcm_s16le", "-f", "wav"}};
  if (format == u"flac") return {format, {"-vn", "-c:a", "flac", "-f", "flac"}};
  return {QStringLiteral("mp3"), {"-vn", "-c:a", "libmp3lame", "-q:a", "0", "-f", "mp3"}};
}

QString epoch_seconds() {
  return QString::number(QDateTime::currentSecsSinceEpoch());
}

// Compares absolute path text only. That works for a target that does not exist yet, but links are
// not resolved.
bool same_path(const QString& a, const QString& b) {
  return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
}

}  // namespace

QStringList broadcast_pieces(const QString& folder, const QString& stream_id, const QString& excluded_marker) {
  // The brackets are part of the match, so stream 42 does not pick up a file marked "[142]".
  const QString marker = u'[' + stream_id + u']';
  QFileInfoList found;
  for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files)) {
    if (info.fileName().contains(marker) && !info.fileName().contains(excluded_marker)) found << info;
  }
  // Join order depends on this sort. The name decides between equal timestamps, so the result does
  // not hinge on the order the folder listing came in.
  std::sort(found.begin(), found.end(), [](const QFileInfo& a, const QFileInfo& b) {
    const qint64 ta = a.lastModified().toMSecsSinceEpoch();
    const qint64 tb = b.lastModified().toMSecsSinceEpoch();
    if (ta != tb) return ta < tb;
    return case_fold(a.fileName()) < case_fold(b.fileName());
  });
  QStringList paths;
  for (const QFileInfo& info : found) paths << info.absoluteFilePath();
  return paths;
}

// Built anew for each step, so a path given to set_ffmpeg later also applies to the next check.
MediaCheck TwitchFinaliser::media_check() const {
  return MediaCheck(find_ffprobe(p_.ffmpeg), tool_runner_on(*p_.runner));
}

void TwitchFinaliser::log(const QString& text) const {
  if (p_.log) p_.log(text);
}

void TwitchFinaliser::status(const QString& text) const {
  if (p_.status) p_.status(text);
}

// With subfolders on, the last URL segment becomes the folder name: "foo?bar." turns into
// "foo_bar." and then "foo_bar". Trailing slashes go first, since otherwise the last segment would
// be empty.
QString TwitchFinaliser::destination_folder(const QString& channel_url) const {
  QString folder = p_.live_output_directory();
  if (p_.channel_subfolders && p_.channel_subfolders()) {
    QString last = channel_url;
    while (last.endsWith(u'/')) last.chop(1);
    last = last.mid(last.lastIndexOf(u'/') + 1);
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._ -]+"));
    last.replace(unsafe, QStringLiteral("_"));
    // Stripping dots at the ends also reduces "." and ".." to nothing, which selects the "Twitch"
    // fallback instead of stepping out of the output folder.
    static const QRegularExpression ends(QStringLiteral("^[ ._]+|[ ._]+$"));
    last.remove(ends);
    folder = QDir(folder).filePath(last.isEmpty() ? QStringLiteral("Twitch") : last);
  }
  QDir().mkpath(folder);
  return folder;
}

// Without a file, only pieces already in the output folder are considered, and the newest one
// stands in for the current recording. With a file, the order matters: the container is settled
// first because merge_pieces joins only files with equal suffixes.
std::optional<QString> TwitchFinaliser::finalize(const LiveStreamEvent& event, const std::optional<QString>& file,
                                                 bool merge_continuous) {
  const QString folder = destination_folder(event.channel_url);
  if (!file) {
    if (!merge_continuous) return std::nullopt;
    const QStringList pieces = broadcast_pieces(folder, event.stream_id, QStringLiteral(".merging."));
    if (pieces.isEmpty()) return std::nullopt;
    const QString suffix = case_fold(QFileInfo(pieces.last()).suffix());
    QString last = pieces.last();
    for (const QString& piece : pieces) {
      if (case_fold(QFileInfo(piece).suffix()) == suffix) last = piece;
    }
    return merge_pieces(event, last, folder).value_or(last);
  }
  // A file that has vanished is handed back unchanged, without an error and without a join.
  if (!QFileInfo(*file).isFile()) return file;

  const QString mode = case_fold(event.recording_mode);
  const QString container = case_fold(event.video_container);
  QString current = *file;
  const QString suffix = case_fold(QFileInfo(current).suffix());
  // A ".ts" file in audio mode is the same MPEG-TS a partial one holds.
  if (suffix == u"part" || (mode == u"audio" && suffix == u"ts")) {
    current = remux_partial(current, event.subscription_id, mode, container, case_fold(event.audio_format));
  } else if (mode != u"audio" && suffix != container) {
    current = normalise_container(current, event.subscription_id, container);
  }
  if (merge_continuous) {
    // None covers both nothing to join and a failed join; either way the current file is still
    // moved on its own.
    if (const auto joined = merge_pieces(event, current, folder)) return joined;
  }
  const QString target = QDir(folder).filePath(QFileInfo(current).fileName());
  // A file already in place must skip the move: move_into_place does not replace an existing
  // destination and would pick a " (2)" name.
  if (same_path(current, target)) return current;
  log(QStringLiteral("Twitch-Aufnahme wird final verschoben: %1").arg(target));
  return move_into_place(current, target);
}

// Video streams are copied, audio mode re-encodes. For "show [42].ts.part" with container mkv the
// stem is "show [42]", ffmpeg writes "show [42].finalizing.mkv", and the result is named "show
// [42].mkv". Throws when ffmpeg is absent, the run fails or is discarded, or the result is not
// verified.
QString TwitchFinaliser::remux_partial(const QString& partial, qint64 subscription_id, const QString& mode,
                                       const QString& container, const QString& audio_format) {
  if (!p_.ffmpeg || !QFileInfo(*p_.ffmpeg).isFile()) {
    throw Error(QStringLiteral("FFmpeg fehlt; die Live-Teilaufnahme bleibt sicher im Temp-Ordner."));
  }
  QString extension;
  QStringList arguments;
  if (mode == u"audio") {
    const AudioTarget target = audio_target(audio_format);
    extension = target.extension;
    arguments = target.arguments;
  } else {
    extension = container;
    arguments = FFMPEG_MEDIA_STREAM_MAPS + QStringList{"-c", "copy", "-f", ffmpeg_format(container)};
  }
  QString base = partial;
  // Five characters are ".part". An audio-mode ".ts" input has no such ending and keeps its name
  // here; its suffix is dropped with the stem below.
  if (case_fold(QFileInfo(partial).suffix()) == u"part") base.chop(5);
  const QFileInfo base_info(base);
  const QString stem = base_info.suffix().isEmpty() ? base_info.fileName() : base_info.completeBaseName();
  const QDir dir = QFileInfo(partial).dir();
  const QString final_name = dir.filePath(stem + u'.' + extension);
  const QString working = dir.filePath(stem + QStringLiteral(".finalizing.") + extension);

  status(QStringLiteral("Live-Aufnahme wird korrekt abgeschlossen – bitte Velmora nicht beenden."));
  log(QStringLiteral("Live-Teilaufnahme wird finalisiert: %1").arg(QFileInfo(partial).fileName()));
  const MediaCheck check = media_check();
  const InputSurvey source = check.survey({partial});
  const FfmpegRun run = run_ffmpeg(
      QStringList{"-y", "-loglevel", "error", "-fflags", "+genpts", "-err_detect", "ignore_err", "-i", partial} +
          arguments + QStringList{working},
      subscription_id);
  // Checked before the exit code, because a discarded run also leaves the code at -1 and would be
  // reported as an ordinary ffmpeg failure.
  if (run.discarded) {
    QFile::remove(working);
    throw Error(QStringLiteral("Finalisierung wurde vom Benutzer zwangsweise abgebrochen."));
  }
  if (run.code != 0 || !non_empty_file(working)) {
    QFile::remove(working);
    throw Error(QStringLiteral("Live-Aufnahme konnte nicht finalisiert werden: %1").arg(run.reason));
  }
  // The partial is the only copy of the recording: it goes only for a result
  // verified to hold it, else it stays for another attempt.
  const MediaVerdict verdict = check.verify(source, working, run.lines);
  if (!verdict.verified) {
    QFile::remove(working);
    throw Error(QStringLiteral("Live-Aufnahme konnte nicht finalisiert werden: %1").arg(verdict.reason));
  }
  QFile::remove(partial);
  QString result = final_name;
  // QFile::rename refuses an existing target, so a taken name gets " - " and the epoch seconds.
  // The stem, and with it any stream marker, stays in the name.
  if (QFileInfo::exists(result))
    result = dir.filePath(stem + QStringLiteral(" - ") + epoch_seconds() + u'.' + extension);
  if (!QFile::rename(working, result)) throw FileError(QStringLiteral("%1: cannot rename to %2").arg(working, result));
  return result;
}

// Changes only the container, by stream copy. Throws on the same conditions as remux_partial, and
// until the renamed result is in place the source file is kept.
QString TwitchFinaliser::normalise_container(const QString& file, qint64 subscription_id, const QString& container) {
  if (!p_.ffmpeg || !QFileInfo(*p_.ffmpeg).isFile()) {
    throw Error(QStringLiteral("FFmpeg fehlt; die fertige Live-Datei bleibt im Temp-Ordner."));
  }
  const QFileInfo info(file);
  const QDir dir = info.dir();
  QString result = dir.filePath(info.completeBaseName() + u'.' + container);
  // Input and output would be the same file, so there is nothing to convert.
  if (same_path(result, file)) return file;
  if (QFileInfo::exists(result)) {
    result = dir.filePath(info.completeBaseName() + QStringLiteral(" - ") + epoch_seconds() + u'.' + container);
  }
  // Derived from the chosen result name, so a name with epoch seconds gets a matching working
  // name.
  const QString working =
      dir.filePath(QFileInfo(result).completeBaseName() + QStringLiteral(".finalizing.") + container);
  status(QStringLiteral("Live-Aufnahme wird in das gewählte Format abgeschlossen …"));
  const MediaCheck check = media_check();
  const InputSurvey source = check.survey({file});
  const FfmpegRun run = run_ffmpeg(
      QStringList{"-y", "-loglevel", "error", "-fflags", "+genpts", "-err_detect", "ignore_err", "-i", file} +
          FFMPEG_MEDIA_STREAM_MAPS + QStringList{"-c", "copy", "-f", ffmpeg_format(container), working},
      subscription_id);
  if (run.discarded) {
    QFile::remove(working);
    throw Error(QStringLiteral("Formatabschluss wurde zwangsweise abgebrochen."));
  }
  if (run.code != 0 || !non_empty_file(working)) {
    QFile::remove(working);
    throw Error(QStringLiteral("Live-Container konnte nicht abgeschlossen werden: %1").arg(run.reason));
  }
  const MediaVerdict verdict = check.verify(source, working, run.lines);
  if (!verdict.verified) {
    QFile::remove(working);
    throw Error(QStringLiteral("Live-Container konnte nicht abgeschlossen werden: %1").arg(verdict.reason));
  }
  // The rename comes before the removal: if it fails, the exception leaves the source untouched.
  if (!QFile::rename(working, result)) throw FileError(QStringLiteral("%1: cannot rename to %2").arg(working, result));
  QFile::remove(file);
  return result;
}

// Joins by stream copy into the oldest readable piece. With "a [42].mkv" older than the current "b
// [42].mkv", ffmpeg writes "a [42].merging.mkv", which then replaces "a [42].mkv", and b is
// deleted. The joined file has a fresh modification time but still sorts before pieces finished
// later.
std::optional<QString> TwitchFinaliser::merge_pieces(const LiveStreamEvent& event, const QString& current,
                                                     const QString& folder) {
  const QString marker = u'[' + event.stream_id + u']';
  if (!QFileInfo(current).fileName().contains(marker)) return std::nullopt;
  const QString suffix = case_fold(QFileInfo(current).suffix());
  QStringList inputs;
  for (const QString& piece : broadcast_pieces(folder, event.stream_id, QStringLiteral(".merging."))) {
    // The current file is left out here and added once below, so it is not joined twice when it
    // already lies in the folder.
    if (case_fold(QFileInfo(piece).suffix()) == suffix && !same_path(piece, current)) inputs << piece;
  }
  if (inputs.isEmpty()) return std::nullopt;
  inputs << QFileInfo(current).absoluteFilePath();
  // Sorted again because the current file was appended at the end, whatever its age.
  std::sort(inputs.begin(), inputs.end(), [](const QString& a, const QString& b) {
    const qint64 ta = QFileInfo(a).lastModified().toMSecsSinceEpoch();
    const qint64 tb = QFileInfo(b).lastModified().toMSecsSinceEpoch();
    if (ta != tb) return ta < tb;
    return case_fold(QFileInfo(a).fileName()) < case_fold(QFileInfo(b).fileName());
  });
  // A piece nothing can read would end ffmpeg's join there (and ffmpeg would
  // still succeed): it is left out and stays as it is.
  const MediaCheck check = media_check();
  InputSurvey survey = check.survey(inputs);
  if (!survey.unreadable.isEmpty()) {
    QStringList names;
    for (const QString& piece : survey.unreadable) {
      inputs.removeAll(piece);
      // The survey must describe exactly the pieces that are joined, since the result is verified
      // against it; entries of dropped pieces would distort that.
      survey.problems.remove(piece);
      names << QFileInfo(piece).fileName();
    }
    log(QStringLiteral("Unlesbare Live-Teile werden nicht zusammengefügt und bleiben erhalten: %1")
            .arg(names.join(QStringLiteral(", "))));
    survey.unreadable.clear();
    // One readable piece left means there is nothing to join.
    if (inputs.size() < 2) return std::nullopt;
  }
  const QString primary = inputs.first();
  const QFileInfo primary_info(primary);
  // The ".merging." part keeps this file out of broadcast_pieces. The primary's suffix stays last
  // because no "-f" is given for the output and ffmpeg picks the muxer from the extension.
  const QString working =
      QDir(folder).filePath(primary_info.completeBaseName() + QStringLiteral(".merging.") + primary_info.suffix());
  QFile::remove(working);

  QTemporaryFile list(QDir(folder).filePath(QStringLiteral("XXXXXX.ffconcat")));
  if (!list.open()) return std::nullopt;
  for (const QString& input : inputs) list.write(concat_list_line(input).toUtf8() + '\n');
  // ffmpeg opens the list by name as a separate process, so buffered lines must reach the disk
  // first. The list deletes itself when this method returns.
  list.flush();

  status(QStringLiteral("Teile derselben Live-Übertragung werden zusammengefügt …"));
  log(QStringLiteral("%1 Teile von Twitch-Stream %2 werden zusammengefügt.").arg(inputs.size()).arg(event.stream_id));
  // "-safe 0" is needed because the list holds absolute paths, which the concat demuxer otherwise
  // rejects. No subscription is passed, so a force-discard does not interrupt a join.
  const FfmpegRun run =
      run_ffmpeg(QStringList{"-y", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list.fileName()} +
                     FFMPEG_MEDIA_STREAM_MAPS + QStringList{"-c", "copy", working},
                 std::nullopt);
  std::optional<QString> joined;
  QString failure;
  if (run.code != 0 || !non_empty_file(working)) {
    failure = run.reason;
  } else if (const MediaVerdict verdict = check.verify(survey, working, run.lines, {list.fileName()});
             !verdict.verified) {
    failure = verdict.reason;
  }
  if (!failure.isEmpty()) {
    QFile::remove(working);
    log(QStringLiteral("Live-Teile konnten nicht automatisch zusammengefügt werden; alle Einzeldateien bleiben "
                       "erhalten: %1")
            .arg(failure));
  } else {
    // Replaces the primary in one step: no moment without either file.
    std::error_code failed;
    std::filesystem::rename(std::filesystem::path(working.toStdU16String()),
                            std::filesystem::path(primary.toStdU16String()), failed);
    if (!failed) {
      // The other pieces go only after the rename succeeded, as their content is then in the
      // primary.
      for (const QString& input : inputs) {
        if (!same_path(input, primary)) QFile::remove(input);
      }
      log(QStringLiteral("Live-Teile erfolgreich zusammengefügt: %1").arg(primary));
      joined = primary;
    }
  }
  if (QFileInfo(working).isFile() && QFileInfo(working).size() == 0) QFile::remove(working);
  return joined;
}

// Runs ffmpeg to its end or to a force-discard and reports through FfmpegRun instead of throwing
// when the start fails: the code then stays -1 with the error as reason, which callers treat like
// a failed run.
TwitchFinaliser::FfmpegRun TwitchFinaliser::run_ffmpeg(const QStringList& arguments,
                                                       std::optional<qint64> watch_subscription) {
  FfmpegRun run;
  ProcessSpec spec;
  spec.program = *p_.ffmpeg;
  spec.arguments = arguments;
  // Error output is kept apart so that the failure reason can be taken from it first.
  spec.merge_output = false;
  std::unique_ptr<ChildProcess> process;
  try {
    process = p_.runner->start(spec);
  } catch (const std::exception& error) {
    run.reason = error_message(error);
    return run;
  }
  QStringList lines;
  QString line;
  for (;;) {
    // The short timeout returns control even while ffmpeg prints nothing, so a discard request is
    // noticed within about 200 ms.
    const ReadStatus read = process->read_line(line, std::chrono::milliseconds(200));
    if (read == ReadStatus::ended) break;
    if (read == ReadStatus::line) lines << line;
    if (watch_subscription && p_.force_discard_requested && p_.force_discard_requested(*watch_subscription)) {
      process->terminate_tree(std::chrono::milliseconds(5000));
      run.discarded = true;
      return run;
    }
  }
  // Output can end before the process does. If no exit code arrives within 30 seconds, -1 makes
  // the run count as failed.
  run.code = process->wait(std::chrono::seconds(30)).value_or(-1);
  const QString errors = process->error_output().trimmed();
  const QString output = lines.join(u'\n').trimmed();
  run.lines = lines;
  if (!errors.isEmpty()) run.lines << errors.split(u'\n');
  const QString source = errors.isEmpty() ? output : errors;
  // The last line serves as the reason: errors "a" and "b" on two lines give "b". Without any
  // output, code 1 gives "FFmpeg-Code 1", so the reason is not empty.
  run.reason = source.isEmpty() ? QStringLiteral("FFmpeg-Code %1").arg(run.code) : source.split(u'\n').last().trimmed();
  return run;
}

}  // namespace velmora
