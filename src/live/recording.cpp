/*
 * Turns a live channel and the chosen options into a Streamlink or yt-dlp command, runs it, reads
 * its output and brings the result to its destination. build_recording_plan fixes the paths and
 * commands in a RecordingCommandPlan; the file functions below take that plan and look at the disk
 * anew on every call, so they share no state beyond the file names. The launcher starts
 * plan.command, its drained lines suit parse_progress_line, and after the exit
 * finalize_command_for and move_recording_into_place follow in that order. Before another attempt
 * at the same plan, end_leftover_writers belongs ahead of set_aside_earlier_attempt, which renames
 * the files a leftover process may still be writing.
 */
#include "live/recording.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/atomic_file.h"
#include "base/download_layout.h"
#include "base/errors.h"
#include "base/text.h"

#ifndef _WIN32
#include <unistd.h>

#include <csignal>
#endif

namespace velmora {
namespace {

// The same two ids are offered to choose_backend and stored in plan.backend, so the comparisons
// further down depend on the spelling staying identical in all these places.
const QString STREAMLINK = QStringLiteral("streamlink");
const QString YT_DLP = QStringLiteral("yt-dlp");
// Counted in UTF-16 units, not bytes: 120 umlauts take 240 bytes in UTF-8, which is why
// fitted_name measures the joined name once more in bytes.
constexpr int MAX_PIECE_CHARACTERS = 120;
// Room kept free in a name for what is added later: ".part.ts", ".finalizing",
// " (NN)" counters and ".moving".
constexpr int NAME_SUFFIX_RESERVE = 20;

// mkpath also creates missing parents and succeeds for a folder that already exists. The path is
// handed back so that a call can stand inside an expression.
QString make_folder(const QString& path) {
  if (!QDir().mkpath(path)) throw FileError(QStringLiteral("%1: Ordner kann nicht angelegt werden").arg(path));
  return path;
}

// QString::size counts UTF-16 units, while the name limit is in bytes: "ä" has size 1 but counts 2
// here.
qsizetype utf8_size(const QString& text) {
  return text.toUtf8().size();
}

// Cuts the last code point off, never splitting a surrogate pair.
QString drop_last_code_point(const QString& text) {
  if (text.size() >= 2 && text.back().isLowSurrogate() && text.at(text.size() - 2).isHighSurrogate()) {
    return text.left(text.size() - 2);
  }
  return text.left(text.size() - 1);
}

// Mixed runs go as well: ". . name .." becomes "name". Text made of nothing but blanks and dots
// comes back empty, so callers have to test for that and use their fallback.
QString trim_blanks_and_dots(QString text) {
  while (!text.isEmpty() && (text.front().isSpace() || text.front() == u'.')) text.remove(0, 1);
  while (!text.isEmpty() && (text.back().isSpace() || text.back() == u'.')) text.chop(1);
  return text;
}

// Joins name pieces, shortening the most expendable ones first until the name
// and its later suffixes fit the byte limit that Streamlink and file systems keep.
QString fitted_name(QStringList pieces, const QList<int>& trim_order, const QString& tail) {
  // The tail, which is the extension with its dot, counts towards the limit but is not shortened,
  // because it decides the file format.
  const qsizetype limit = MAX_RECORDING_FILE_NAME_BYTES - NAME_SUFFIX_RESERVE;
  // The indexes in trim_order are worked off in turn: a later piece loses characters only if the
  // earlier ones, cut down to a single unit, did not free enough bytes. Pieces not listed, such as
  // the brackets, keep their text.
  for (int index : trim_order) {
    while (utf8_size(pieces.join(QString()) + tail) > limit && pieces[index].size() > 1) {
      pieces[index] = drop_last_code_point(pieces[index]);
    }
    // A cut can end on a blank, which would give "Title  [id]" with a double gap. Pieces that were
    // short enough pass through here too.
    pieces[index] = pieces[index].trimmed();
  }
  return pieces.join(QString()) + tail;
}

// One selector in the spelling of both backends. They are filled together because the translation
// runs before the branch that settles which backend records.
struct Quality {
  QString yt_dlp_format;
  QStringList streamlink_options;
  QString streamlink_quality;
};

Quality translate_quality(const QString& raw, RecordingMode mode) {
  QString quality = raw.trimmed();
  // Tested after trimming, so a line break at either end is forgiven and one inside the selector
  // is refused.
  if (quality.contains(u'\n') || quality.contains(u'\r')) {
    throw InvalidArgument(QStringLiteral("Live quality selector is invalid"));
  }
  if (quality.isEmpty()) quality = QStringLiteral("best");
  const QString folded = case_fold(quality);
  // The entries are compared with the case-folded selector, so a new one has to be written in
  // folded form or it will not match.
  static const QStringList best_words{QStringLiteral("best"),
                                      QStringLiteral("beste verfügbar"),
                                      QStringLiteral("maximal verfügbar"),
                                      QStringLiteral("best available"),
                                      QStringLiteral("max"),
                                      QStringLiteral("maximal"),
                                      QStringLiteral("maximum")};
  // Audio mode is decided before any quality word: "720p" in audio mode still asks for the audio
  // track, with the best combined stream as second choice.
  if (mode == RecordingMode::audio) return {QStringLiteral("bestaudio/best"), {}, QStringLiteral("audio_only,best")};
  if (best_words.contains(folded)) return {QStringLiteral("bestvideo+bestaudio/best"), {}, QStringLiteral("best")};
  // The frame rate after the "p" is accepted but not used. "1080p60" captures 1080, which gives
  // height<=?1080 for yt-dlp and the exclusion ">1080p60" for Streamlink; plain "1080p" gives
  // exactly the same.
  static const QRegularExpression height_pattern(QStringLiteral("^([0-9]{3,4})p[0-9]*$"));
  const auto height = height_pattern.match(folded);
  if (height.hasMatch()) {
    const QString h = height.captured(1);
    // "?" keeps formats without a known height; the final "/best" records a
    // channel that offers nothing at or below the cap. Streamlink ranks
    // "720p60" above "720p", so the bound names the 60 fps rendition, and
    // "best-unfiltered" is the fallback when every rendition is excluded.
    return {QStringLiteral("bestvideo[height<=?%1]+bestaudio/best[height<=?%1]/best").arg(h),
            {QStringLiteral("--stream-sorting-excludes"), QStringLiteral(">%1p60").arg(h)},
            QStringLiteral("best,best-unfiltered")};
  }
  // Anything else goes through as the backend's own selector, for instance "137+140" for yt-dlp.
  // The unfolded text is used, so upper and lower case survive.
  return {quality, {}, quality};
}

// Expects the extension in lower case and without a dot, as build_recording_plan prepares it. An
// extension outside the table yields "copy": the audio is repacked without being encoded again.
QString audio_codec(const QString& extension) {
  static const QHash<QString, QString> codecs{
      {QStringLiteral("mp3"), QStringLiteral("libmp3lame")}, {QStringLiteral("flac"), QStringLiteral("flac")},
      {QStringLiteral("wav"), QStringLiteral("pcm_s16le")},  {QStringLiteral("m4a"), QStringLiteral("aac")},
      {QStringLiteral("opus"), QStringLiteral("libopus")},   {QStringLiteral("ogg"), QStringLiteral("libvorbis")}};
  return codecs.value(extension, QStringLiteral("copy"));
}

// ffmpeg applies an option to the file named after it, so -fflags has to stay in front of -i. The
// output comes last, and -y lets it overwrite the remains of an interrupted pass.
// finalize_command_for later searches this list for "-i" and "-c:a" and replaces the item behind
// each, so both must remain separate items directly followed by their value.
QStringList finalize_command(const QString& ffmpeg, RecordingMode mode, const QString& extension, const QString& input,
                             const QString& output) {
  // A piece cut off by a dropped connection or a killed writer ends in a torn
  // packet; without dropping it the audio filter refuses the whole file.
  QStringList command{ffmpeg,
                      QStringLiteral("-y"),
                      QStringLiteral("-loglevel"),
                      QStringLiteral("error"),
                      QStringLiteral("-fflags"),
                      QStringLiteral("+discardcorrupt"),
                      QStringLiteral("-i"),
                      input};
  if (mode == RecordingMode::audio) {
    command << QStringLiteral("-vn") << QStringLiteral("-c:a") << audio_codec(extension);
  } else {
    // The "?" makes each mapping optional, so a recording without sound or subtitles does not
    // fail. Streams of other kinds, such as data tracks, are not mapped and drop out. Nothing is
    // encoded again, which keeps this pass quick even for long recordings.
    command << QStringLiteral("-map") << QStringLiteral("0:v?") << QStringLiteral("-map") << QStringLiteral("0:a?")
            << QStringLiteral("-map") << QStringLiteral("0:s?") << QStringLiteral("-c") << QStringLiteral("copy");
  }
  command << output;
  return command;
}

// "a/b/name.ext" with `insert` placed before ".ext".
QString insert_before_extension(const QString& path, const QString& insert) {
  // "x/show.mp4" with ".finalizing" becomes "x/show.finalizing.mp4". The extension has to stay
  // last because ffmpeg picks the output format by it. A dot in a folder name does not count:
  // "a.b/show" has no suffix and gets the text appended.
  const QFileInfo info(path);
  const QString suffix = info.suffix();
  if (suffix.isEmpty()) return path + insert;
  return path.left(path.size() - suffix.size() - 1) + insert + u'.' + suffix;
}

// Streamlink reads its output name as a format template: literal braces are doubled.
QString streamlink_output_argument(const QString& path) {
  // Meant for the command line alone. The plan keeps the plain path, since the file on disk
  // carries single braces and the later lookups compare with that name.
  QString escaped = path;
  escaped.replace(u'{', QStringLiteral("{{")).replace(u'}', QStringLiteral("}}"));
  return escaped;
}

// yt-dlp expands "%(field)s" in its output name: a literal percent sign is doubled.
QString yt_dlp_output_argument(const QString& path) {
  // "100% live" is passed as "100%% live" and ends up on disk with the single sign again, so here
  // too the plan has to keep the undoubled path.
  QString escaped = path;
  escaped.replace(u'%', QStringLiteral("%%"));
  return escaped;
}

// The temporary name without its extension: the common start of every file the
// backend writes for this plan.
QString output_stem(const RecordingCommandPlan& plan) {
  QString name = plan.backend_final_name;
  // Streamlink's working file is the temporary name plus ".part" or ".part.ts".
  for (const QString& suffix : {QStringLiteral(".part.ts"), QStringLiteral(".part")}) {
    if (plan.backend == STREAMLINK && name.endsWith(suffix)) {
      name.chop(suffix.size());
      break;
    }
  }
  // With the backend's suffix gone, the media extension goes next. Streamlink's "show
  // [1].mp4.part.ts" becomes "show [1].mp4" and then "show [1]"; its "show [1].ts.part" and
  // yt-dlp's "show [1].mp4" also end at "show [1]". The folder part stays in front.
  const QFileInfo info(name);
  return info.suffix().isEmpty() ? name : name.left(name.size() - info.suffix().size() - 1);
}

// Files in the working folder that the backend wrote for this plan, apart from
// the finalised file: the working file, the backend's final name and yt-dlp's
// partial downloads ("<stem>.<format extension>.part").
QStringList backend_files(const RecordingCommandPlan& plan) {
  // The order of this list carries meaning: find_recording_output takes the front entry if it is
  // the final name or the working file, so these two go in before the partial downloads.
  QStringList files;
  // Keeps a path once and only if it is a regular file. For Streamlink the final name and the
  // working file are the same string, so the duplicate test is needed there.
  auto add = [&](const QString& path) {
    if (!path.isEmpty() && !files.contains(path) && QFileInfo(path).isFile()) files << path;
  };
  add(plan.backend_final_name);
  add(plan.working_destination);
  if (plan.backend == YT_DLP) {
    const QFileInfo final_info(plan.backend_final_name);
    // The suffix is cut but the dot before it stays: "show [1].mp4" gives "show [1].". That
    // matches "show [1].f137.mp4.part" and leaves out "show [1] (2).mp4.part", because a blank
    // follows the stem there. Without the dot, pieces already set aside would be taken for files
    // of the current attempt.
    const QString base = final_info.fileName().left(final_info.fileName().size() - final_info.suffix().size());
    const QDir folder = final_info.dir();
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
      const QString name = entry.fileName();
      if (name.startsWith(base) && name.endsWith(QStringLiteral(".part"))) add(entry.filePath());
    }
  }
  return files;
}

}  // namespace

// ---------------------------------------------------------------- names

QString safe_path_piece(const QString& value, const QString& fallback) {
  // The order of the steps matters: forbidden characters are replaced, blanks collapsed, the ends
  // trimmed, and only then is the name tested, because " con. " turns into "con" by the trimming.
  // Traced through, "  a/b:  c. " gives "a_b_ c".
  QString text = value.trimmed();
  QString cleaned;
  cleaned.reserve(text.size());
  for (const QChar c : text) {
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    // Tabs and line breaks lie below 32, so inside the text they turn into underscores here and do
    // not reach the blank-collapsing step as white space.
    cleaned += (c.unicode() < 32 || forbidden.contains(c)) ? QChar(u'_') : c;
  }
  static const QRegularExpression spaces(QStringLiteral("\\s+"));
  cleaned.replace(spaces, QStringLiteral(" "));
  cleaned = trim_blanks_and_dots(cleaned);
  // The fallback skips the character replacement above, so callers have to pass a name that is
  // already plain.
  if (cleaned.isEmpty()) cleaned = fallback;
  // Matches the whole piece only: "con" becomes "_con" and "console" stays as it is. These device
  // names cannot be used as file names on Windows.
  static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$"));
  if (reserved.match(cleaned.toUpper()).hasMatch()) cleaned.prepend(u'_');
  if (cleaned.size() > MAX_PIECE_CHARACTERS) {
    cleaned = cleaned.left(MAX_PIECE_CHARACTERS);
    // A cut through the middle of a surrogate pair leaves a lone high half, which has no valid
    // UTF-8 form.
    if (cleaned.back().isHighSurrogate()) cleaned.chop(1);
    // A cut can leave a trailing blank or dot, which Windows does not keep.
    cleaned = trim_blanks_and_dots(cleaned);
    if (cleaned.isEmpty()) cleaned = fallback;
  }
  return cleaned;
}

// ---------------------------------------------------------------- plan

RecordingCommandPlan build_recording_plan(const LivePlatformAdapter& adapter, const LiveChannel& channel,
                                          const RecordingPlanOptions& options) {
  // 1. Backends.
  QStringList available{YT_DLP};
  // Holds the argv items that start Streamlink, which may be several, such as an interpreter with
  // its arguments. Left empty, Streamlink is not offered to choose_backend. The *prefix further
  // down relies on the adapter choosing a name from the offered list.
  std::optional<QStringList> prefix;
  if (options.streamlink_command_prefix) {
    const QStringList& given = *options.streamlink_command_prefix;
    // A prefix that is given but malformed is an error; it does not fall back to streamlink_path,
    // which is looked at only when no prefix was given.
    bool valid = !given.isEmpty();
    for (const QString& item : given) {
      if (item.trimmed().isEmpty() || item.contains(u'\n') || item.contains(u'\r')) valid = false;
    }
    if (!valid) throw InvalidArgument(QStringLiteral("Streamlink command contains an invalid argv item"));
    prefix = given;
  } else if (options.streamlink_path && !options.streamlink_path->trimmed().isEmpty()) {
    prefix = QStringList{*options.streamlink_path};
  }
  if (prefix) available << STREAMLINK;
  const auto chosen = adapter.capabilities.choose_backend(available);
  const QString streamer_name = channel.display_name.value_or(QString()).trimmed();
  if (!chosen) {
    throw InvalidArgument(QStringLiteral("No public recording backend is available for ") + adapter.display_name);
  }
  QString backend = *chosen;

  // 2. Extension.
  const RecordingMode mode = options.mode;
  // ".MP4", " mp4 " and "mp4" all arrive at "mp4". The comparisons with "ts" and "best" below and
  // the codec table depend on this form.
  QString extension =
      case_fold((mode == RecordingMode::audio ? options.audio_format : options.video_container).trimmed());
  while (extension.startsWith(u'.')) extension.remove(0, 1);
  // The extension goes into file names and command arguments alike, so separators, dots and blanks
  // are kept out at this point.
  static const QRegularExpression extension_pattern(QStringLiteral("^[a-z0-9]{2,8}$"));
  if (!extension_pattern.match(extension).hasMatch()) {
    throw InvalidArgument(QStringLiteral("Output format contains an invalid extension"));
  }

  // 6. Quality (checked before anything touches the disk).
  const Quality quality = translate_quality(options.quality, mode);

  // 3. Destination.
  QString platform_name = adapter.display_name;
  // Case-sensitive, and it takes the text out wherever it stands in the name, so an adapter shown
  // as "Foo Live" files its recordings under "Foo".
  platform_name.replace(QStringLiteral(" Live"), QString());
  const QString platform_piece = safe_path_piece(platform_name, QStringLiteral("Platform"));
  const QString streamer_piece =
      safe_path_piece(streamer_name.isEmpty() ? channel.channel_key : streamer_name, QStringLiteral("Streamer"));
  const QString title = options.title.value_or(QString()).trimmed();
  const QString stream_piece = safe_path_piece(options.stream_id, QStringLiteral("stream"));
  QString destination;
  // A destination handed in is used as it stands apart from the home folder expansion; neither the
  // chosen extension nor the byte limit is applied to it.
  if (options.existing_destination && !options.existing_destination->trimmed().isEmpty()) {
    destination = expand_home(*options.existing_destination);
  } else {
    const QString stem =
        safe_path_piece(title.isEmpty() ? (streamer_name.isEmpty() ? channel.channel_key : streamer_name) : title,
                        QStringLiteral("Live recording"));
    // The title gives way first and the stream id second. The id is what tells two broadcasts with
    // the same title apart, so it is kept whole as long as possible.
    const QString file_name =
        fitted_name({stem, QStringLiteral(" ["), stream_piece, QStringLiteral("]")}, {0, 2}, u'.' + extension);
    destination =
        QDir(expand_home(options.output_directory)).filePath(platform_piece + u'/' + streamer_piece + u'/' + file_name);
  }
  // Planning has an effect on disk from here on: the folders exist even if the plan is refused
  // further down because ffmpeg is missing.
  make_folder(QFileInfo(destination).absolutePath());

  // 4. Working folder and temporary final name.
  const QString working_folder = make_folder(
      expand_home(options.temporary_directory && !options.temporary_directory->trimmed().isEmpty()
                      ? *options.temporary_directory
                      : QDir(expand_home(options.output_directory)).filePath(QStringLiteral(".in-progress"))));
  // Temporary files of different channels can share one folder, so their names carry platform,
  // channel and stream id besides the title. In the destination the subfolders take over part of
  // that.
  const QString temp_stem =
      safe_path_piece(!title.isEmpty() ? title : (!streamer_name.isEmpty() ? streamer_name : channel.channel_key),
                      QStringLiteral("live"));
  // Index 4 is the title, 2 the channel key and 6 the stream id, shortened in that order. The
  // platform piece is not in the list.
  const QString temp_name =
      fitted_name({safe_path_piece(adapter.platform_id, QStringLiteral("platform")), QStringLiteral(" - "),
                   safe_path_piece(channel.channel_key, QStringLiteral("streamer")), QStringLiteral(" - "), temp_stem,
                   QStringLiteral(" ["), stream_piece, QStringLiteral("]")},
                  {4, 2, 6}, u'.' + extension);
  // Built from the inputs alone, without a time or counter, so planning again with the same inputs
  // leads to the same paths. That is how files of an earlier attempt are found again.
  const QString temporary_final = QDir(working_folder).filePath(temp_name);

  // 5. The link as the platform writes it.
  const QString url = adapter.normalize_url(options.url);
  // A blank path counts as no ffmpeg, so the code below needs just one test.
  const std::optional<QString> ffmpeg =
      options.ffmpeg_path && !options.ffmpeg_path->trimmed().isEmpty() ? options.ffmpeg_path : std::nullopt;

  RecordingCommandPlan plan;
  plan.destination = destination;

  if (backend == STREAMLINK) {
    const bool raw_stream = mode == RecordingMode::video && extension == u"ts";
    // Without ffmpeg Streamlink can deliver nothing but a ".ts" video. Any other format drops to
    // the yt-dlp branch, where the ffmpeg check refuses the plan.
    if (raw_stream || ffmpeg) {
      // 7./8. Streamlink writes the transport stream as it arrives; anything but
      // a ".ts" recording is remuxed or converted by ffmpeg afterwards.
      plan.backend = STREAMLINK;
      // For "show.ts" the file is "show.ts.part", for "show.mp4" it is "show.mp4.part.ts".
      // output_stem strips exactly these two endings, so a change here has to be repeated there.
      plan.working_destination =
          raw_stream ? temporary_final + QStringLiteral(".part") : temporary_final + QStringLiteral(".part.ts");
      // Streamlink writes straight to the name it is given and does not rename at the end, so both
      // fields hold one path.
      plan.backend_final_name = plan.working_destination;
      // "--progress force": without a terminal Streamlink prints no progress at all.
      plan.command = *prefix;
      // --no-config keeps the user's own settings from changing the output. --force overwrites an
      // existing file without asking, so a piece worth keeping has to be set aside before the
      // command runs again. The link and the quality are positional and must keep this order.
      plan.command << QStringLiteral("--no-config") << QStringLiteral("--loglevel") << QStringLiteral("info")
                   << QStringLiteral("--force") << QStringLiteral("--progress") << QStringLiteral("force")
                   << quality.streamlink_options << QStringLiteral("--output")
                   << streamlink_output_argument(plan.working_destination) << url << quality.streamlink_quality;
      if (raw_stream) {
        plan.completion_source = plan.working_destination;
      } else {
        // ffmpeg writes to a name of its own, so input and output differ and an unfinished pass
        // cannot be mistaken for the recording.
        const QString finalized = insert_before_extension(temporary_final, QStringLiteral(".finalizing"));
        plan.finalize_command = finalize_command(*ffmpeg, mode, extension, plan.working_destination, finalized);
        plan.completion_source = finalized;
      }
      return plan;
    }
    backend = YT_DLP;
  }

  // 9. yt-dlp. It needs ffmpeg for every live HLS download, so without one the
  // recording is refused here instead of failing at every attempt.
  if (!ffmpeg) {
    throw InvalidArgument(QStringLiteral("Live recording with yt-dlp needs ffmpeg, which was not found"));
  }
  plan.backend = YT_DLP;
  plan.backend_final_name = temporary_final;
  // yt-dlp writes "<name>.part" while recording and renames it only when the
  // broadcast ends by itself (in audio mode the name before extraction, after
  // the format's own extension; find_recording_output looks for that one).
  plan.working_destination = temporary_final + QStringLiteral(".part");
  // --newline puts every progress update on a line of its own, which the line reader needs. The
  // template prints a marker and then bytes, speed and percent separated by colons;
  // parse_progress_line looks for that marker and that order, so the two have to be changed
  // together.
  plan.command = QStringList{options.yt_dlp_path,
                             QStringLiteral("--ignore-config"),
                             QStringLiteral("--no-cache-dir"),
                             QStringLiteral("--no-playlist"),
                             QStringLiteral("--newline"),
                             QStringLiteral("--progress"),
                             QStringLiteral("--progress-template"),
                             QStringLiteral("download:velmora-progress:%(progress.downloaded_bytes)s:%(progress.speed)"
                                            "s:%(progress._percent_str)s"),
                             QStringLiteral("--ffmpeg-location"),
                             *ffmpeg,
                             QStringLiteral("--output"),
                             yt_dlp_output_argument(temporary_final)};
  if (mode == RecordingMode::audio) {
    plan.command << QStringLiteral("--extract-audio") << QStringLiteral("--audio-format") << extension;
  } else if (extension != u"best" && extension != u"ts") {
    // yt-dlp refuses "ts" as a merge format; a live HLS download is MPEG-TS already.
    plan.command << QStringLiteral("--merge-output-format") << extension;
  }
  plan.command << QStringLiteral("--format") << quality.yt_dlp_format << url;
  if (mode == RecordingMode::audio || (extension != u"best" && extension != u"ts")) {
    // The live download is MPEG-TS whatever its name says, and a stopped one
    // never reaches extraction: one ffmpeg pass gives the chosen format.
    const QString finalized = insert_before_extension(temporary_final, QStringLiteral(".finalizing"));
    // The input named here is only the planned one. A stopped yt-dlp leaves its data under a
    // ".part" name, so the command to run comes from finalize_command_for, which puts in the file
    // that is really there.
    plan.finalize_command = finalize_command(*ffmpeg, mode, extension, temporary_final, finalized);
    plan.completion_source = finalized;
  } else {
    // This file exists only if the broadcast ended by itself. After a stop,
    // move_recording_into_place searches for what was left instead.
    plan.completion_source = temporary_final;
  }
  return plan;
}

// ---------------------------------------------------------------- output

namespace {

// A number of hundreds of digits reads as infinity, which no figure may hold.
std::optional<double> finite_or_none(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// Reads two kinds of line: the marker line from the yt-dlp template, and free text holding a
// percentage or a rate. A marker line gives a result even if none of its fields is usable, while
// free text without either figure gives none. "velmora-progress:1048576:NA: 12.5%" yields 1048576
// bytes, no speed and 12.5 percent.
std::optional<RecordingProgress> parse_progress_line(const QString& raw) {
  const QString line = raw.trimmed();
  const QString marker = QStringLiteral("velmora-progress:");
  const qsizetype at = line.indexOf(marker);
  // Searched anywhere in the line. The "download:" in front of it in the template only tells
  // yt-dlp which kind of progress is meant and is not printed.
  if (at >= 0) {
    const QStringList fields = line.mid(at + marker.size()).split(u':');
    // At most three fields: anything after the second colon belongs to the third.
    auto field = [&](int index) -> QString {
      if (index >= fields.size()) return QString();
      if (index == 2) return fields.mid(2).join(u':').trimmed();
      return fields[index].trimmed();
    };
    auto number = [](const QString& text) -> std::optional<double> {
      const QString folded = case_fold(text);
      // yt-dlp prints "NA" for a field it has no value for; that means unknown and must not turn
      // into 0.
      if (folded.isEmpty() || folded == u"na" || folded == u"unknown" || folded == u"none") return std::nullopt;
      bool ok = false;
      const double value = text.toDouble(&ok);
      if (!ok || !std::isfinite(value)) return std::nullopt;
      return value;
    };
    RecordingProgress progress;
    // A byte count outside 0..2^62 is noise, not a size (and would not convert).
    if (const auto bytes = number(field(0)); bytes && *bytes >= 0 && *bytes < 4.6e18) {
      // The field is read as a floating-point number, so a fraction is accepted and cut off here.
      progress.downloaded_bytes = static_cast<qint64>(*bytes);
    }
    // A rate below zero is noise as well.
    if (const auto speed = number(field(1)); speed && *speed >= 0) progress.speed_bytes_per_second = speed;
    // The field still holds a percent sign and perhaps padding, so the number is picked out of it
    // rather than converting the whole text.
    static const QRegularExpression first_number(QStringLiteral("[-+]?[0-9]+(?:\\.[0-9]+)?"));
    const auto percent = first_number.match(field(2));
    if (percent.hasMatch()) progress.percent = finite_or_none(percent.captured(0).toDouble());
    return progress;
  }
  static const QRegularExpression percent_pattern(QStringLiteral("([0-9]+(?:\\.[0-9]+)?)\\s*%"));
  static const QRegularExpression rate_pattern(QStringLiteral("([0-9]+(?:\\.[0-9]+)?)\\s*((?:[KMGT]I?)?B)/S"),
                                               QRegularExpression::CaseInsensitiveOption);
  const auto percent = percent_pattern.match(line);
  const auto rate = rate_pattern.match(line);
  if (!percent.hasMatch() && !rate.hasMatch()) return std::nullopt;
  RecordingProgress progress;
  if (percent.hasMatch()) progress.percent = finite_or_none(percent.captured(1).toDouble());
  if (rate.hasMatch()) {
    // The first letter gives the power and an "I" the base. "2.5 MiB/s" has unit "MIB", rank 2 and
    // base 1024, so 2621440 bytes per second; "500 kB/s" has rank 1 and base 1000, so 500000. A
    // plain "B" has rank 0, and the factor is 1.
    const QString unit = rate.captured(2).toUpper();
    static const QString ranks = QStringLiteral("BKMGT");
    const int rank = unit.size() == 1 ? 0 : static_cast<int>(ranks.indexOf(unit.front()));
    const double base = unit.contains(u'I') ? 1024.0 : 1000.0;
    const double speed = rate.captured(1).toDouble() * std::pow(base, rank);
    // Hundreds of digits overflow to infinity: no rate at all rather than that.
    if (std::isfinite(speed)) progress.speed_bytes_per_second = speed;
  }
  return progress;
}

// Searches backwards, as the message closest to the exit tells most about it. The last line with
// any marker wins, then the last line that is not blank, and with no text at all only the code is
// reported. An unsigned 4294967295 is shown as -1.
QString backend_failure_text(const QStringList& lines, qint64 exit_code) {
  // Windows reports status codes unsigned.
  const qint64 code = exit_code > 2147483647LL ? exit_code - 4294967296LL : exit_code;
  static const QStringList markers{QStringLiteral("error"),     QStringLiteral("critical"),
                                   QStringLiteral("failed"),    QStringLiteral("unable"),
                                   QStringLiteral("not found"), QStringLiteral("no playable streams")};
  std::optional<QString> chosen;
  for (auto it = lines.crbegin(); it != lines.crend() && !chosen; ++it) {
    const QString folded = case_fold(*it);
    for (const QString& marker : markers) {
      if (folded.contains(marker)) {
        chosen = it->trimmed();
        break;
      }
    }
  }
  if (!chosen) {
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
      if (!it->trimmed().isEmpty()) {
        chosen = it->trimmed();
        break;
      }
    }
  }
  if (!chosen) return QStringLiteral("Live backend exited with code %1").arg(code);
  // Signed stream links carry their credentials in the query.
  static const QRegularExpression signed_link(QStringLiteral("(https?://[^\\s?]*)\\?\\S+"),
                                              QRegularExpression::CaseInsensitiveOption);
  // The link stays readable up to its question mark. Replacing before the cut to 800 characters
  // keeps a long query from using up the space of the message, and the exit code is added after
  // the cut so that it is not lost.
  QString text = *chosen;
  text.replace(signed_link, QStringLiteral("\\1?<redacted>"));
  return text.left(800) + QStringLiteral(" (exit code %1)").arg(code);
}

// Chooses the text by English fragments inside the technical message, so rewording those messages
// where they are made changes what the user sees. Without a match the format is named from the
// destination: "x.mp4" gives "MP4", a name without extension "Zieldatei".
QString public_stop_failure_message(const QString& technical_text, const QString& destination) {
  const QString folded = case_fold(technical_text);
  if (folded.contains(QStringLiteral("could not start"))) {
    return QStringLiteral(
        "Die Verarbeitung der Aufnahme konnte nicht gestartet werden. Prüfe unter Einstellungen die Download-Engine. "
        "Die Aufnahme bleibt im Temp-Ordner erhalten.");
  }
  if (folded.contains(QStringLiteral("could not be saved"))) {
    return QStringLiteral(
        "Die fertige Aufnahme konnte nicht in den Zielordner verschoben werden. Prüfe freien Speicher und "
        "Zugriffsrechte. Die Datei bleibt im Temp-Ordner erhalten.");
  }
  const QString suffix = QFileInfo(destination).suffix().toUpper();
  return QStringLiteral(
             "Die Aufnahme konnte nicht als %1 gespeichert werden. Die ursprüngliche Aufnahme bleibt im Temp-Ordner "
             "erhalten. Technische Details stehen unter Einstellungen > Log.")
      .arg(suffix.isEmpty() ? QStringLiteral("Zieldatei") : suffix);
}

// ---------------------------------------------------------------- files

std::optional<QString> find_recording_output(const RecordingCommandPlan& plan) {
  const QStringList files = backend_files(plan);
  if (files.isEmpty()) return std::nullopt;
  // The final name first (the backend finished), then the working file, then the
  // largest partial download.
  if (files.front() == plan.backend_final_name || files.front() == plan.working_destination) return files.front();
  // Just partial downloads are left at this point, for example video and audio fetched separately.
  // The largest is taken, and of equal sizes the first by name.
  QString best = files.front();
  for (const QString& file : files) {
    if (QFileInfo(file).size() > QFileInfo(best).size()) best = file;
  }
  return best;
}

// The largest file counts, not the sum, so several partial downloads side by side are not added
// up. Without a file the size is 0.
qint64 recording_output_size(const RecordingCommandPlan& plan) {
  qint64 size = 0;
  for (const QString& file : backend_files(plan)) size = std::max(size, QFileInfo(file).size());
  return size;
}

// Call this once the backend has ended, because the input depends on what is on disk then. If
// "show.mp3" was planned but only "show.webm.part" exists, the item behind -i becomes the latter.
// With no file found the planned input stays in place.
std::optional<QStringList> finalize_command_for(const RecordingCommandPlan& plan) {
  if (!plan.finalize_command) return std::nullopt;
  QStringList command = *plan.finalize_command;
  const auto output = find_recording_output(plan);
  const qsizetype input_at = command.indexOf(QStringLiteral("-i"));
  if (output && input_at >= 0 && input_at + 1 < command.size()) {
    command[input_at + 1] = *output;
    // yt-dlp converted the audio itself when the broadcast ended normally: copy
    // it instead of encoding a lossy format twice.
    const qsizetype codec_at = command.indexOf(QStringLiteral("-c:a"));
    if (plan.backend == YT_DLP && *output == plan.backend_final_name && codec_at >= 0 &&
        codec_at + 1 < command.size()) {
      command[codec_at + 1] = QStringLiteral("copy");
    }
  }
  return command;
}

// Returns just the files that were really deleted; one that could not be removed is missing from
// the list. Pieces set aside under a counter and the ".finalizing" result are not in backend_files
// and so remain.
QStringList remove_recording_output(const RecordingCommandPlan& plan) {
  QStringList removed;
  for (const QString& file : backend_files(plan)) {
    // If the working file and the destination are the same path, deleting it would destroy the
    // finished recording.
    if (QFileInfo(file).absoluteFilePath() == QFileInfo(plan.destination).absoluteFilePath()) continue;
    if (QFile::remove(file)) removed << file;
  }
  return removed;
}

QStringList set_aside_earlier_attempt(const RecordingCommandPlan& plan) {
  QStringList files = backend_files(plan);
  // Without an ffmpeg pass the completion source is the backend's final name, which backend_files
  // has listed already; adding it again would move the same file twice.
  if (plan.completion_source && plan.completion_source != plan.backend_final_name &&
      QFileInfo(*plan.completion_source).isFile()) {
    files << *plan.completion_source;
  }
  if (files.isEmpty()) return {};
  const QString stem = output_stem(plan);
  // One counter for the whole set, so the files of one attempt stay recognisable together.
  for (int counter = 2;; ++counter) {
    QStringList targets;
    bool free = true;
    for (const QString& file : files) {
      // The counter goes between the stem and everything after it: "show [1].mp4.part" becomes
      // "show [1] (2).mp4.part". The untouched tail is what earlier_pieces_on_disk later
      // recognises a piece by. It requires every listed path to begin with the stem.
      const QString target = stem + QStringLiteral(" (%1)").arg(counter) + file.mid(stem.size());
      if (QFileInfo::exists(target)) free = false;
      targets << target;
    }
    if (!free) continue;
    // Moving starts only after every target of this counter was found free, so a set is not spread
    // over two counters because a name was taken.
    for (qsizetype i = 0; i < files.size(); ++i) move_file(files[i], targets[i]);
    return targets;
  }
}

// Finds the pieces set_aside_earlier_attempt renamed by reading their names back, so it needs no
// record of earlier attempts and works after a restart too. The result is ordered by attempt.
QStringList earlier_pieces_on_disk(const RecordingCommandPlan& plan) {
  const QFileInfo stem_info(output_stem(plan));
  const QString stem_name = stem_info.fileName();
  if (stem_name.isEmpty()) return {};
  // What follows the stem in the names the backend writes; a finished file set
  // aside (the completion source) is not a piece.
  auto tail_of = [&](const QString& path) { return QFileInfo(path).fileName().mid(stem_name.size()); };
  const QString working_tail = tail_of(plan.working_destination);
  const QString final_tail = tail_of(plan.backend_final_name);
  // Nine digits at most keep the number within an int, so the conversion below cannot overflow.
  const QRegularExpression set_aside(QStringLiteral("^ \\((\\d{1,9})\\)(.*)$"));
  struct Found {
    int attempt;
    int rank;
    QString path;
  };
  std::vector<Found> found;
  for (const QFileInfo& entry : stem_info.dir().entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
    const QString name = entry.fileName();
    if (!name.startsWith(stem_name)) continue;
    const QRegularExpressionMatch match = set_aside.match(name.mid(stem_name.size()));
    if (!match.hasMatch()) continue;
    const QString tail = match.captured(2);
    // The same order as backend_files: final name, working file, partials.
    int rank = 0;
    // For Streamlink both tails are equal, so its pieces get rank 0 here and do not reach the next
    // branch.
    if (tail == final_tail) {
      rank = 0;
    } else if (tail == working_tail) {
      rank = 1;
    } else if (plan.backend == YT_DLP && tail.endsWith(QStringLiteral(".part"))) {
      rank = 2;
    } else {
      continue;
    }
    found.push_back({match.captured(1).toInt(), rank, entry.absoluteFilePath()});
  }
  // The attempt is compared as a number: " (10)" sorts after " (2)", where an order by name would
  // put it first and mix up the sequence of the recording.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.attempt, a.rank, a.path) < std::tie(b.attempt, b.rank, b.path);
  });
  QStringList pieces;
  for (const Found& piece : found) pieces << piece.path;
  return pieces;
}

// Gathers the current attempt, the pieces set aside earlier and a finished ffmpeg result that has
// not been moved yet, each path once.
QStringList working_files_of(const RecordingCommandPlan& plan) {
  QStringList files = backend_files(plan);
  for (const QString& piece : earlier_pieces_on_disk(plan)) {
    if (!files.contains(piece)) files << piece;
  }
  if (plan.completion_source && !files.contains(*plan.completion_source) &&
      QFileInfo(*plan.completion_source).isFile()) {
    files << *plan.completion_source;
  }
  return files;
}

// Counts as a writer any other process whose command line contains the output stem. The return
// value is the number found at the start, not the number confirmed to have ended. Outside Linux
// nothing is searched and the result is 0.
int end_leftover_writers(const RecordingCommandPlan& plan) {
#ifdef __linux__
  const QByteArray stem = output_stem(plan).toUtf8();
  // An empty stem is contained in every command line, so going on would kill every process that
  // can be reached.
  if (stem.isEmpty()) return 0;
  const QString own = QString::number(::getpid());
  auto writers = [&] {
    std::vector<pid_t> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      bool numeric = false;
      const pid_t pid = entry.toInt(&numeric);
      if (!numeric || entry == own) continue;
      QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray state = stat.readAll();
      // The line reads like "1234 (name) S ...", and the name may itself hold blanks and
      // parentheses. Only the last ")" is sure to end it; the state letter follows two characters
      // later.
      const qsizetype close = state.lastIndexOf(')');
      if (close < 0 || state.mid(close + 2, 1) == "Z") continue;  // a zombie writes nothing
      QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
      // The arguments in cmdline are separated by zero bytes. The stem lies within a single
      // argument, so a plain search over the raw bytes finds it.
      if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(stem)) found.push_back(pid);
    }
    return found;
  };
  const std::vector<pid_t> leftovers = writers();
  // SIGKILL cannot be caught, so the file ends wherever the writer was. The torn packet this may
  // leave is what +discardcorrupt in the ffmpeg pass is for.
  for (pid_t pid : leftovers) ::kill(pid, SIGKILL);
  // The files are moved next: wait (briefly) until nobody holds them open for writing.
  for (int i = 0; i < 40 && !leftovers.empty() && !writers().empty(); ++i) {
    // At most 40 rounds of 50 ms, so about two seconds plus the scans. After that the function
    // returns even if a process is still listed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return static_cast<int>(leftovers.size());
#else
  (void)plan;
  return 0;
#endif
}

// Returns the path actually used, which differs from the destination when that name was taken;
// callers have to go on with the returned one. If source and destination are the same file there
// is nothing to move, but it must exist.
QString move_into_place(const QString& source, const QString& destination) {
  if (QFileInfo(source).absoluteFilePath() == QFileInfo(destination).absoluteFilePath()) {
    if (!QFileInfo(destination).isFile()) throw NotFound(QStringLiteral("Recording output is missing: ") + destination);
    return destination;
  }
  if (!QFileInfo(source).isFile()) throw NotFound(QStringLiteral("Recording output is missing: ") + source);
  make_folder(QFileInfo(destination).absolutePath());
  // The move out of the working folder may cross file systems and take time, so it goes to a
  // staging name beside the destination. The last step is then a rename within one folder, and the
  // real name does not show a half-copied file.
  const QString staging = destination + QStringLiteral(".moving");
  // An existing staging file is deleted as a leftover, so two moves to the same destination must
  // not run at once.
  if (QFileInfo::exists(staging) && !QFile::remove(staging)) {
    throw FileError(QStringLiteral("%1: cannot remove a stale staging file").arg(staging));
  }
  move_file(source, staging);
  // The final rename never replaces a file: a finished earlier attempt of the
  // same broadcast keeps its name and this one gets the next free counter.
  for (int counter = 1; counter < 10000; ++counter) {
    // Counter 1 is the plain name; after that "show.mp4" is tried as "show (2).mp4", "show
    // (3).mp4" and so on.
    const QString target =
        counter == 1 ? destination : insert_before_extension(destination, QStringLiteral(" (%1)").arg(counter));
    if (QFileInfo::exists(target)) continue;
    if (QFile::rename(staging, target)) return target;
    // QFile::rename refuses an existing target. If the target exists now, someone took the name
    // after the check above and the next counter is tried. Otherwise the rename itself failed, and
    // the recording stays under the staging name.
    if (!QFileInfo::exists(target)) {
      throw FileError(QStringLiteral("%1: cannot rename to %2").arg(staging, target));
    }
  }
  throw FileError(QStringLiteral("%1: no free name").arg(destination));
}

QString move_recording_into_place(const RecordingCommandPlan& plan) {
  QString source = plan.completion_source.value_or(plan.working_destination);
  // Without a planned ffmpeg pass, whatever the backend left is good enough, for example the
  // ".part" of a stopped download. With one planned, a missing result must not be replaced by the
  // raw recording, which would then carry an extension it does not match; move_into_place throws
  // NotFound instead.
  if (!QFileInfo(source).isFile() && !plan.finalize_command) {
    if (const auto output = find_recording_output(plan)) source = *output;
  }
  return move_into_place(source, plan.destination);
}

// ---------------------------------------------------------------- processes

namespace {

// Keeps the child process on a thread of its own. The child is a local variable of run, so no
// other thread calls it; the public methods touch only the line buffer and exit code under the
// mutex, and the atomic stop flag. That way none of poll, drain_lines and terminate waits for the
// process.
class ReaderThreadProcess final : public RunningProcess {
 public:
  ReaderThreadProcess(ProcessRunner& runner, ProcessSpec spec, std::chrono::milliseconds grace) : grace_(grace) {
    std::promise<void> started;
    auto ready = started.get_future();
    // Started in the constructor body because thread_ is declared before the mutex and the flag
    // that run uses; in the initialiser list the thread could reach them before they exist.
    thread_ = std::thread([this, &runner, spec = std::move(spec), started = std::move(started)]() mutable {
      run(runner, spec, started);
    });
    try {
      // Blocks until the child has started or failed to. The promise carries a start error over
      // from the thread, so the caller gets it as an exception from the constructor.
      ready.get();
    } catch (...) {
      // Destroying a std::thread that is still joinable ends the whole program, so the finished
      // thread is joined before the error goes on.
      thread_.join();
      throw;
    }
  }

  ~ReaderThreadProcess() override {
    // A process is never left running unobserved: it is ended with its tree.
    terminate();
    // Waits for run to finish, so destroying the object can block for the grace period or longer.
    thread_.join();
  }

  // The exit code appears only after the output was read to its end. Once this returns a value,
  // one more drain_lines fetches the last lines and nothing follows them.
  std::optional<int> poll() override {
    std::lock_guard guard(mutex_);
    return exit_code_;
  }

  // Hands every line out once. Lines pile up in the buffer until this is called, so it should be
  // called regularly during a recording.
  QStringList drain_lines() override {
    std::lock_guard guard(mutex_);
    QStringList lines(lines_.begin(), lines_.end());
    lines_.clear();
    return lines;
  }

  // Just sets the flag and returns. The reader thread sees it on its next pass, usually within 100
  // ms, the longest it waits for a line.
  void terminate() override { terminate_requested_ = true; }

 private:
  void run(ProcessRunner& runner, const ProcessSpec& spec, std::promise<void>& started) {
    std::unique_ptr<ChildProcess> child;
    try {
      child = runner.start(spec);
    } catch (...) {
      started.set_exception(std::current_exception());
      return;
    }
    started.set_value();
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> kill_at;
    for (;;) {
      // kill_at doubles as the mark that the request was sent, so the tree is signalled once. With
      // a grace of 5000 ms it is asked to end at once and forced 5000 ms later if it is still
      // running.
      if (terminate_requested_ && !kill_at) {
        kill_at = Clock::now() + grace_;
        signal_tree(*child);
      }
      if (kill_at && Clock::now() >= *kill_at && !child->poll()) child->terminate_tree(std::chrono::milliseconds(0));
      QString line;
      // The time limit keeps the loop turning while the backend prints nothing; with an endless
      // wait a stop request would go unseen until the next line.
      const ReadStatus status = child->read_line(line, std::chrono::milliseconds(100));
      if (status == ReadStatus::line) {
        std::lock_guard guard(mutex_);
        lines_.push_back(line);
      } else if (status == ReadStatus::ended) {
        break;
      }
    }
    // The output can close slightly before the process is gone, so it gets up to five seconds to
    // report its code. If none arrives, -1 is stored below.
    std::optional<int> code = child->wait(std::chrono::milliseconds(5000));
    // The main process is gone; children of a terminated tree that outlived it
    // (yt-dlp's ffmpeg) get the rest of the grace period.
    if (terminate_requested_) child->terminate_tree(grace_);
    std::lock_guard guard(mutex_);
    exit_code_ = code.value_or(-1);
  }

  // Asks every process of the tree to end without waiting.
  static void signal_tree(ChildProcess& child) {
#ifdef _WIN32
    child.terminate_tree(std::chrono::milliseconds(0));
#else
    // A negative pid addresses the whole process group, which reaches the backend's own children
    // as well. The test for a positive pid matters: kill with 0 would signal this program's own
    // group.
    if (child.pid() > 0) ::kill(-static_cast<pid_t>(child.pid()), SIGTERM);
#endif
  }

  std::chrono::milliseconds grace_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<QString> lines_;
  std::optional<int> exit_code_;
  std::atomic<bool> terminate_requested_{false};
};

}  // namespace

// The runner is kept by reference and has to outlive the launcher.
PopenProcessLauncher::PopenProcessLauncher(ProcessRunner& runner, std::chrono::milliseconds grace)
    : runner_(runner), grace_(grace) {}

// A first item that names an existing file is used directly, anything else is looked up on the
// search path. A missing program is thus reported by name before any thread or process is created.
std::unique_ptr<RunningProcess> PopenProcessLauncher::start(const QStringList& command) {
  if (command.isEmpty()) throw InvalidArgument(QStringLiteral("Recording command must not be empty"));
  const QString program = command.front();
  QString resolved = program;
  if (!QFileInfo(program).isFile()) {
    resolved = find_on_search_path(program);
    if (resolved.isEmpty()) throw NotFound(QStringLiteral("Live recording backend is missing: ") + program);
  }
  ProcessSpec spec;
  spec.program = resolved;
  spec.arguments = command.mid(1);
  // Errors and progress then come through the one line reader, whichever stream the backend wrote
  // them to.
  spec.merge_output = true;
  // Python backends buffer their output when it is not a terminal.
  spec.environment << QStringLiteral("PYTHONUNBUFFERED=1") << QStringLiteral("PYTHONIOENCODING=utf-8");
  return std::make_unique<ReaderThreadProcess>(runner_, std::move(spec), grace_);
}

// ---------------------------------------------------------------- probe

PublicYtDlpProbeRunner::PublicYtDlpProbeRunner(QString yt_dlp_path, ProcessRunner& runner,
                                               std::chrono::milliseconds limit)
    : yt_dlp_path_(std::move(yt_dlp_path)), runner_(runner), limit_(limit) {}

// The expected failures (platform not supported, invalid argument, program not startable, time
// limit reached) come back as a result with status Error and a text. Other exceptions pass through
// to the caller.
LiveProbeResult PublicYtDlpProbeRunner::probe(const LivePlatformAdapter& adapter, const QString& url) {
  auto failure = [](const QString& text) {
    LiveProbeResult result;
    result.status = LiveProbeStatus::Error;
    result.diagnostic = text;
    return result;
  };
  ProcessOutcome outcome;
  try {
    const QStringList command = adapter.build_yt_dlp_probe_command(yt_dlp_path_, url);
    ProcessSpec spec;
    // Relies on the adapter returning at least the program name.
    spec.program = command.front();
    spec.arguments = command.mid(1);
    // The adapter receives standard output and error output as separate texts, so warnings must
    // not be mixed into the former.
    spec.merge_output = false;
    outcome = run_to_completion(runner_, spec, limit_);
  } catch (const LivePlatformNotSupported& error) {
    return failure(error.message());
  } catch (const InvalidArgument& error) {
    return failure(error.message());
  } catch (const ProcessStartError& error) {
    return failure(error.message());
  }
  // Checked before classification, since the output of a probe that ran out of time may be cut
  // off. A limit of 4500 ms is reported as 4.5 seconds.
  if (outcome.timed_out) {
    return failure(
        QStringLiteral("Live probe timed out after %1 seconds").arg(static_cast<double>(limit_.count()) / 1000.0));
  }
  return adapter.classify_yt_dlp_probe(std::nullopt, outcome.lines.join(u'\n'), outcome.error_output,
                                       outcome.exit_code.value_or(-1));
}

}  // namespace velmora
