/*
 * Runs the yt-dlp engine as a child process to record one Twitch channel link, and asks the same
 * engine whether a channel is live. A request is first normalised and checked, then turned into an
 * argument list, then run while its output is read line by line. Two text markers put into the
 * arguments come back in that output: one tags progress lines for the parser, the other tags the
 * path of the written file. What a run yields is handed back in its result and not kept in the
 * recorder, while the probe answers with metadata, an offline result or an exception.
 */
#include "live/twitch_recorder.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <map>
#include <thread>

#include "base/errors.h"
#include "base/text.h"

namespace velmora {
namespace {

const QStringList REQUEST_QUALITIES{QStringLiteral("best"),  QStringLiteral("max"),   QStringLiteral("4320p"),
                                    QStringLiteral("2160p"), QStringLiteral("1440p"), QStringLiteral("1080p"),
                                    QStringLiteral("720p"),  QStringLiteral("480p"),  QStringLiteral("360p"),
                                    QStringLiteral("240p")};
const QStringList REQUEST_AUDIO_FORMATS{QStringLiteral("mp3"),  QStringLiteral("ogg"),  QStringLiteral("opus"),
                                        QStringLiteral("aiff"), QStringLiteral("flac"), QStringLiteral("m4a"),
                                        QStringLiteral("alac"), QStringLiteral("wma"),  QStringLiteral("aac"),
                                        QStringLiteral("wav")};

// The path must hold exactly one segment that is not a reserved word. A path of /name passes,
// /name/clips has two segments and fails, and /Videos fails because the reserved words are
// compared after case folding.
bool is_public_channel_link(const QString& link) {
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || !url.userName().isEmpty()) {
    return false;
  }
  QString host = case_fold(url.host());
  // Just this one prefix is dropped, so a link on another subdomain fails the comparison below.
  if (host.startsWith(QStringLiteral("www."))) host = host.mid(4);
  if (host != u"twitch.tv") return false;
  const QStringList segments = url.path().split(u'/', Qt::SkipEmptyParts);
  static const QStringList reserved{QStringLiteral("directory"), QStringLiteral("downloads"), QStringLiteral("jobs"),
                                    QStringLiteral("videos")};
  return segments.size() == 1 && !reserved.contains(case_fold(segments.first()));
}

// Dropping the first character keeps the slash, so ~/Videos becomes the home path followed by
// /Videos. A form such as ~name/Videos is returned unchanged.
QString expand_home(const QString& path) {
  if (path == u"~" || path.startsWith(QStringLiteral("~/"))) return QDir::homePath() + path.mid(1);
  return path;
}

// Gives no value for text that is not a number, such as the NA that yt-dlp prints for a field it
// does not know.
std::optional<double> number_of(const QString& text) {
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  if (!ok) return std::nullopt;
  return value;
}

// Size and modification time of a file, compared before and after a run to tell which files the
// run touched.
struct FileStamp {
  qint64 size = 0;
  QDateTime modified;
};

// Looks at files directly in the folder, not in subfolders. The absolute path is the key, so two
// snapshots of one folder can be matched entry by entry.
std::map<QString, FileStamp> folder_stamps(const QString& folder) {
  std::map<QString, FileStamp> stamps;
  for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files)) {
    stamps[info.absoluteFilePath()] = {info.size(), info.lastModified()};
  }
  return stamps;
}

}  // namespace

// Values are trimmed and put in lower case before they are looked up, so " 1080P " is stored as
// "1080p". The first value that fails throws. The output directory is neither trimmed nor checked
// here; record creates it.
TwitchRecordingRequest make_twitch_recording_request(const QString& channel_url, const QString& quality,
                                                     const QString& output_directory, const QString& container,
                                                     const QString& mode, const QString& audio_format) {
  TwitchRecordingRequest request;
  request.channel_url = channel_url.trimmed();
  // Links typed with and without the closing slash give equal requests this way.
  if (request.channel_url.endsWith(u'/')) request.channel_url.chop(1);
  if (!is_public_channel_link(request.channel_url)) {
    throw InvalidArgument(QStringLiteral("channel_url must be a public Twitch channel link"));
  }
  request.quality = quality.trimmed().toLower();
  if (!REQUEST_QUALITIES.contains(request.quality)) {
    throw InvalidArgument(QStringLiteral("quality must be max or a supported height"));
  }
  request.container = case_fold(container.trimmed());
  if (!TWITCH_VIDEO_CONTAINERS.contains(request.container)) {
    throw InvalidArgument(QStringLiteral("container must be mkv, mp4 or ts"));
  }
  request.mode = case_fold(mode.trimmed());
  if (!TWITCH_RECORDING_MODES.contains(request.mode)) {
    throw InvalidArgument(QStringLiteral("mode must be video or audio"));
  }
  // Checked in video mode too, just as the container is checked in audio mode, so both must be
  // valid whichever mode is chosen.
  request.audio_format = case_fold(audio_format.trimmed());
  if (!REQUEST_AUDIO_FORMATS.contains(request.audio_format)) {
    throw InvalidArgument(QStringLiteral("audio_format is not supported"));
  }
  request.output_directory = expand_home(output_directory);
  return request;
}

std::optional<TwitchLiveProgress> parse_twitch_live_progress(const QString& line) {
  if (const qsizetype at = line.indexOf(TWITCH_PROGRESS_MARKER); at >= 0) {
    const QStringList fields = line.mid(at + TWITCH_PROGRESS_MARKER.size()).trimmed().split(u'|');
    // The progress template joins three fields with bars. After the marker, "1048576|NA|52000.5"
    // gives 1048576 bytes, no total and a speed of 52000.5. A marked line that does not fit this
    // form gives nothing and is not tried as an ffmpeg line.
    if (fields.size() != 3) return std::nullopt;
    const std::optional<double> bytes = number_of(fields[0]);
    if (!bytes) return std::nullopt;
    TwitchLiveProgress progress;
    progress.downloaded_bytes = std::max<qint64>(0, static_cast<qint64>(*bytes));
    if (const auto total = number_of(fields[1]))
      progress.total_bytes = std::max<qint64>(0, static_cast<qint64>(*total));
    if (const auto speed = number_of(fields[2]); speed && *speed >= 0) progress.speed_bytes_per_second = *speed;
    return progress;
  }
  // The units in this pattern and the keys of the table below must stay the same set, because at()
  // throws for a unit without a factor. As an example, "size= 1.5MiB" gives 1.5 * 1048576 =
  // 1572864 bytes.
  static const QRegularExpression size(QStringLiteral("size=\\s*(\\d+(?:\\.\\d+)?)\\s*(B|kB|KB|KiB|MB|MiB|GB|GiB)\\b"));
  static const std::map<QString, double> factors{
      {QStringLiteral("B"), 1.0},           {QStringLiteral("kB"), 1000.0},       {QStringLiteral("KB"), 1000.0},
      {QStringLiteral("KiB"), 1024.0},      {QStringLiteral("MB"), 1000000.0},    {QStringLiteral("MiB"), 1048576.0},
      {QStringLiteral("GB"), 1000000000.0}, {QStringLiteral("GiB"), 1073741824.0}};
  const QRegularExpressionMatch match = size.match(line);
  if (!match.hasMatch()) return std::nullopt;
  TwitchLiveProgress progress;
  progress.downloaded_bytes = static_cast<qint64>(match.captured(1).toDouble() * factors.at(match.captured(2)));
  static const QRegularExpression bitrate(QStringLiteral("bitrate=\\s*(\\d+(?:\\.\\d+)?)\\s*kbits/s"));
  // The rate is in kilobits, so 4000 kbits/s becomes 4000 * 1000 / 8 = 500000 bytes per second.
  // Without a readable rate the size is still reported and the speed stays empty.
  if (const QRegularExpressionMatch rate = bitrate.match(line); rate.hasMatch()) {
    progress.speed_bytes_per_second = rate.captured(1).toDouble() * 1000.0 / 8.0;
  }
  return progress;
}

// The engine itself is the first element; record splits it off as the program and passes the rest
// as arguments.
QStringList twitch_recorder_command(const QString& engine, const std::optional<QString>& ffmpeg,
                                    const TwitchRecordingRequest& request) {
  QStringList command{engine};
  // A path that is not an existing file is left out, and the engine then looks for ffmpeg by
  // itself.
  if (ffmpeg && QFileInfo(*ffmpeg).isFile()) command << QStringLiteral("--ffmpeg-location") << *ffmpeg;
  const bool audio = request.mode == u"audio";
  if (audio) {
    command << QStringLiteral("--extract-audio") << QStringLiteral("--audio-format") << request.audio_format;
  } else {
    command << QStringLiteral("--merge-output-format") << request.container;
  }
  // --print makes yt-dlp quiet, so --progress is needed to get progress at all, and --newline puts
  // each update on a line of its own for read_line. Whole downloads are not retried here, since
  // the service schedules its own retries, while a fragment gets ten tries with pauses growing as
  // 1, 2, 4 up to 30 seconds. --ignore-config keeps a user's own settings from changing the run.
  command << QStringLiteral("--ignore-config") << QStringLiteral("--no-cache-dir") << QStringLiteral("--no-playlist")
          << QStringLiteral("--continue") << QStringLiteral("--no-overwrites") << QStringLiteral("--windows-filenames")
          << QStringLiteral("--hls-use-mpegts") << QStringLiteral("--retries") << QStringLiteral("0")
          << QStringLiteral("--fragment-retries") << QStringLiteral("10") << QStringLiteral("--retry-sleep")
          << QStringLiteral("fragment:exp=1:30") << QStringLiteral("--newline") << QStringLiteral("--progress")
          << QStringLiteral("--progress-delta") << QStringLiteral("0.5") << QStringLiteral("--progress-template")
          << QStringLiteral("download:") + TWITCH_PROGRESS_MARKER +
                 QStringLiteral("%(progress.downloaded_bytes)s|%(progress.total_bytes)s|%(progress.speed)s");
  // For video, "1080p" loses its last letter and becomes "best[height<=1080]/best", which falls
  // back to the best stream when none is low enough.
  QString selector = QStringLiteral("bestaudio/best");
  if (!audio) {
    selector = request.quality == u"best" || request.quality == u"max"
                   ? QStringLiteral("b")
                   : QStringLiteral("best[height<=%1]/best").arg(request.quality.chopped(1));
  }
  // --hls-use-mpegts writes MPEG-TS whatever the format's own extension says;
  // a video file is named for what it holds, so finalisation always remuxes it
  // into the chosen container instead of leaving MPEG-TS inside an ".mp4".
  // Audio is converted by the engine itself (or as a partial file) anyway.
  const QString extension = audio ? QStringLiteral("%(ext)s") : QStringLiteral("ts");
  // The after_move print comes once the file has its final name. The j conversion writes the path
  // as a JSON string, which record unpacks again.
  command << QStringLiteral("--format") << selector << QStringLiteral("--output")
          << QDir(request.output_directory)
                 .filePath(QStringLiteral("Twitch - %(uploader)s - %(title)s [%(id)s] - %(release_date)s.") + extension)
          << QStringLiteral("--print")
          << QStringLiteral("after_move:") + TWITCH_DESTINATION_MARKER + QStringLiteral("%(filepath)j")
          << request.channel_url;
  return command;
}

// The runner is kept by reference and has to outlive the recorder.
TwitchLiveRecorder::TwitchLiveRecorder(QString engine, std::optional<QString> ffmpeg, ProcessRunner& runner)
    : engine_(std::move(engine)), ffmpeg_(std::move(ffmpeg)), runner_(runner) {}

// Takes effect with the next run, because record reads the path once when it builds its command.
void TwitchLiveRecorder::set_ffmpeg_location(std::optional<QString> ffmpeg) {
  ffmpeg_ = std::move(ffmpeg);
}

// Blocks the calling thread until the output ends, and calls on_line on that same thread. An
// exception from the checks at the top comes before a process or thread exists.
TwitchRecordingResult TwitchLiveRecorder::record(const TwitchRecordingRequest& request,
                                                 const TwitchLineHandler& on_line, const EventFlag& stop,
                                                 const EventFlag& abort) {
  if (!QFileInfo(engine_).isFile()) throw NotFound(QStringLiteral("yt-dlp executable is missing: ") + engine_);
  if (!QDir().mkpath(request.output_directory)) {
    throw FileError(QStringLiteral("Cannot create folder: ") + request.output_directory);
  }
  // Has to be taken before the process starts. Taken later, files the run had already created
  // would look like old ones to the fallback at the end.
  const std::map<QString, FileStamp> before = folder_stamps(request.output_directory);

  const QStringList command = twitch_recorder_command(engine_, ffmpeg_, request);
  ProcessSpec spec;
  spec.program = command.first();
  spec.arguments = command.mid(1);
  spec.working_directory = request.output_directory;
  std::unique_ptr<ChildProcess> process = runner_.start(spec);

  // The engine can leave a child recording on its own: the stopper ends the
  // whole tree as soon as a stop or abort is asked for.
  EventFlag ended;
  // The read loop below does not look at stop or abort itself. This thread does so every 200 ms,
  // and ending the process tree closes the output, which lets the loop finish. Waiting on ended
  // wakes the thread at once when the run is over.
  std::thread stopper([&] {
    while (!ended.wait(std::chrono::milliseconds(200))) {
      if (stop.is_set() || abort.is_set()) {
        process->terminate_tree();
        return;
      }
    }
  });

  QStringList lines;
  std::optional<QString> destination;
  QString line;
  for (;;) {
    const ReadStatus status = process->read_line(line, std::chrono::milliseconds(200));
    if (status == ReadStatus::ended) break;
    // A timeout brings neither a line nor the end, so the loop simply reads again.
    if (status != ReadStatus::line) continue;
    lines << line;
    if (on_line) on_line(line);
    if (const qsizetype at = line.indexOf(TWITCH_DESTINATION_MARKER); at >= 0) {
      const QString rest = line.mid(at + TWITCH_DESTINATION_MARKER.size());
      // The text after the marker is a bare JSON string. Brackets turn it into an array, a form
      // QJsonDocument can parse; text that does not parse is used as it stands. When several
      // marked lines arrive, the last non-empty path wins.
      const QJsonDocument parsed = QJsonDocument::fromJson(QStringLiteral("[%1]").arg(rest).toUtf8());
      const QString value =
          parsed.isArray() && parsed.array().first().isString() ? parsed.array().first().toString() : rest;
      if (!value.isEmpty()) destination = value;
    }
  }
  // Output has ended, but the process may need a moment to exit. No exit code within 30 seconds
  // counts as -1, which callers see as a failed run. The stopper stays active during this wait.
  const int code = process->wait(std::chrono::seconds(30)).value_or(-1);
  ended.set();
  // The thread holds references to locals of this function, so it must be joined before they go
  // out of scope.
  stopper.join();

  // A run cut short can leave just the partial file, so a reported "name.ts" becomes
  // "name.ts.part" when that is the one on disk.
  if (destination && !QFileInfo(*destination).isFile() && QFileInfo(*destination + QStringLiteral(".part")).isFile()) {
    destination = *destination + QStringLiteral(".part");
  }
  if (!destination) {
    // Without the engine's word, the newest file this run wrote or changed.
    QDateTime newest;
    // A file counts when it is new or when its size or time differs from the first snapshot. Older
    // recordings the run did not touch are thus not taken for its result, even if they are the
    // sole files in the folder.
    for (const auto& [path, stamp] : folder_stamps(request.output_directory)) {
      const auto earlier = before.find(path);
      const bool changed =
          earlier == before.end() || earlier->second.size != stamp.size || earlier->second.modified != stamp.modified;
      if (changed && (!destination || stamp.modified > newest)) {
        destination = path;
        newest = stamp.modified;
      }
    }
  }
  return TwitchRecordingResult{destination, code, lines.join(u'\n')};
}

YtDlpTwitchProbe::YtDlpTwitchProbe(QString engine, ProcessRunner& runner)
    : engine_(std::move(engine)), runner_(&runner) {}

// Tries three readings of the engine's output in turn: a JSON object, wording that means offline,
// and finally an error to throw.
TwitchProbeAnswer YtDlpTwitchProbe::operator()(const QString& channel_url) const {
  if (!QFileInfo(engine_).isFile()) throw NotFound(QStringLiteral("Download-Engine ist noch nicht installiert."));
  ProcessSpec spec;
  spec.program = engine_;
  spec.arguments = {QStringLiteral("--no-playlist"), QStringLiteral("--skip-download"),
                    QStringLiteral("--dump-single-json"), channel_url};
  // Error output is kept apart so that warnings do not mix with the JSON, and so that it can serve
  // as the diagnostic below.
  spec.merge_output = false;
  const ProcessOutcome outcome = run_to_completion(*runner_, spec, std::chrono::seconds(45));
  // Searched from the end, skipping lines that are not a JSON object.
  for (auto it = outcome.lines.crbegin(); it != outcome.lines.crend(); ++it) {
    const QJsonDocument document = QJsonDocument::fromJson(it->trimmed().toUtf8());
    if (document.isObject()) return document.object();
  }
  QString diagnostic = outcome.error_output.trimmed();
  if (diagnostic.isEmpty()) diagnostic = outcome.lines.join(u'\n').trimmed();
  const QString folded = case_fold(diagnostic);
  // The engine reports an offline channel as a failure, so it is recognised by its wording. It
  // becomes a default result, which the service also stores to mean offline, instead of an
  // exception.
  if (folded.contains(QStringLiteral("offline")) || folded.contains(QStringLiteral("not live")) ||
      folded.contains(QStringLiteral("is not currently live"))) {
    return TwitchProbeResult{};
  }
  if (!diagnostic.isEmpty()) throw Error(diagnostic);
  throw Error(QStringLiteral("Twitch-Prüfung endete mit Code %1.").arg(outcome.exit_code.value_or(-1)));
}

}  // namespace velmora
