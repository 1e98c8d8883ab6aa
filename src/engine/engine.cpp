#include "engine/engine.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/download_layout.h"
#include "base/errors.h"
#include "base/event_flag.h"
#include "base/json.h"
#include "base/process.h"
#include "base/site_domains.h"
#include "base/text.h"
#include "engine/browser_auth.h"
#include "engine/engine_options.h"
#include "engine/executables.h"
#include "engine/js_runtime.h"
#include "engine/output_files.h"
#include "engine/output_lines.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

const QString NO_CHOICE = QStringLiteral("none");
constexpr qsizetype MAX_SEARCH_LENGTH = 300;

QString normalise_option(const QString& value) {
  return value.trimmed().toLower();
}

QString sorted_choices(QStringList values) {
  std::sort(values.begin(), values.end());
  return values.join(QStringLiteral(", "));
}

QString check_option(const QString& value, const QStringList& accepted) {
  QStringList with_none = accepted;
  if (!with_none.contains(NO_CHOICE)) with_none << NO_CHOICE;
  if (!with_none.contains(value)) {
    throw InvalidArgument(
        QStringLiteral("Invalid download option '%1'; choose: %2").arg(value, sorted_choices(with_none)));
  }
  return value;
}

// Host of an http(s) link, case-folded and without "www."; empty for anything else.
QString link_host(const QString& source) {
  const QUrl url(source, QUrl::TolerantMode);
  if (!url.isValid()) return QString();
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return QString();
  QString host = case_fold(url.host(QUrl::FullyDecoded));
  if (host.startsWith(QLatin1String("www."))) host = host.mid(4);
  return host;
}

bool has_user_info(const QString& source) {
  const QUrl url(source, QUrl::TolerantMode);
  return !url.userInfo().isEmpty() || url.authority().contains(QLatin1Char('@'));
}

std::optional<double> read_number(QStringView field) {
  const QStringView text = field.trimmed();
  if (text.isEmpty() || text == QLatin1String("NA")) return std::nullopt;
  bool ok = false;
  const double value = text.toDouble(&ok);
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<qint64> read_whole(QStringView field) {
  const auto value = read_number(field);
  if (!value || std::fabs(*value) > 9.0e18) return std::nullopt;
  return static_cast<qint64>(std::trunc(*value));
}

void notify(const ProgressObserver& observer, const ProgressUpdate& update) {
  if (!observer) return;
  try {
    observer(update);
  } catch (...) {
    // An observer is the caller's code (often a UI bridge); it must never break a download.
  }
}

ProgressUpdate status_event(const QString& status) {
  ProgressUpdate update;
  update.status = status;
  return update;
}

// The output path named in one metadata object, if any.
QString metadata_path(const QJsonObject& object) {
  const QString filepath = object.value(QStringLiteral("filepath")).toString();
  if (!filepath.isEmpty()) return filepath;
  const QString filename = object.value(QStringLiteral("_filename")).toString();
  if (!filename.isEmpty()) return filename;
  const QJsonArray requested = object.value(QStringLiteral("requested_downloads")).toArray();
  for (qsizetype i = requested.size() - 1; i >= 0; --i) {
    const QString path = requested.at(i).toObject().value(QStringLiteral("filepath")).toString();
    if (!path.isEmpty()) return path;
  }
  return QString();
}

// Removes "#" and "*" and stray blanks and dots from a finished file's name;
// keeps the old name whenever the new one would be empty or is taken.
QString tidy_file_name(const QString& path) {
  const QFileInfo info(path);
  if (!info.isFile()) return path;
  const QString name = info.fileName();
  const QString stem = stem_of(name);
  QString tidy = stem;
  tidy.remove(QLatin1Char('#'));
  tidy.remove(QLatin1Char('*'));
  static const QRegularExpression white(QStringLiteral("\\s+"));
  tidy.replace(white, QStringLiteral(" "));
  qsizetype start = 0;
  qsizetype end = tidy.size();
  auto trimmable = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('.'); };
  while (start < end && trimmable(tidy.at(start))) ++start;
  while (end > start && trimmable(tidy.at(end - 1))) --end;
  tidy = tidy.mid(start, end - start);
  if (tidy.isEmpty() || tidy == stem) return path;
  const QString target = info.dir().filePath(tidy + suffix_of(name));
  if (QFileInfo::exists(target)) return path;
  // QFile::rename never replaces an existing file, so a name taken meanwhile
  // by another job is left alone.
  if (!QFile::rename(path, target)) return path;
  return target;
}

bool locked_cookie_store(const QString& output) {
  const QString folded = case_fold(output);
  return folded.contains(QLatin1String("could not copy")) && folded.contains(QLatin1String("cookie database"));
}

// Stops the whole process tree as soon as the cancel flag is set, for as long
// as the process runs.
class PauseWatcher {
 public:
  PauseWatcher(const EventFlag* cancel, ChildProcess* child) {
    if (!cancel) return;
    thread_.reset(QThread::create([this, cancel, child] {
      while (!finished_.load()) {
        if (cancel->wait(50ms)) {
          if (!finished_.load()) child->terminate_tree(1000ms);
          return;
        }
      }
    }));
    thread_->setObjectName(QStringLiteral("velmora-pause-watch"));
    thread_->start();
  }
  ~PauseWatcher() { finish(); }
  void finish() {
    finished_.store(true);
    if (thread_) {
      thread_->wait();
      thread_.reset();
    }
  }

 private:
  std::atomic<bool> finished_{false};
  std::unique_ptr<QThread> thread_;
};

}  // namespace

bool is_supported_media_url(const QString& source) {
  const QString text = source.trimmed();
  const QString host = link_host(text);
  if (host.isEmpty() || has_user_info(text)) return false;
  if (host == YOUTUBE_SHORT_DOMAIN || host_within(host, YOUTUBE_DOMAIN)) return true;
  if (host == TWITCH_DOMAIN) {
    static const QRegularExpression past_broadcast(QStringLiteral("^/videos/[0-9]+/?$"));
    return past_broadcast.match(QUrl(text, QUrl::TolerantMode).path(QUrl::FullyEncoded)).hasMatch();
  }
  for (const QString& domain : {REDDIT_DOMAIN, REDDIT_SHORT_DOMAIN, INSTAGRAM_DOMAIN, TIKTOK_DOMAIN, FACEBOOK_DOMAIN,
                                FACEBOOK_SHORT_VIDEO_DOMAIN}) {
    if (host_within(host, domain)) return true;
  }
  return false;
}

bool is_plain_search_query(const QString& source) {
  if (source.isEmpty() || code_point_count(source) > MAX_SEARCH_LENGTH) return false;
  if (source.contains(QLatin1Char('\r')) || source.contains(QLatin1Char('\n'))) return false;
  if (source.contains(QLatin1String("://"))) return false;
  const QString folded = case_fold(source);
  return !folded.startsWith(QLatin1String("www.")) && !folded.startsWith(YOUTUBE_SHORT_DOMAIN + QLatin1Char('/')) &&
         !folded.startsWith(YOUTUBE_DOMAIN + QLatin1Char('/'));
}

bool request_targets_youtube(const QString& source) {
  const QString host = link_host(source.trimmed());
  if (host.isEmpty()) return true;  // a search text goes to YouTube's search
  return host == YOUTUBE_SHORT_DOMAIN || host.endsWith(YOUTUBE_DOMAIN);
}

DownloadRequest validate_request(const DownloadRequest& request) {
  DownloadRequest r = request;
  r.source = request.source.trimmed();
  if (!is_supported_media_url(r.source) && !is_plain_search_query(r.source)) {
    throw InvalidArgument(
        QStringLiteral("source must be a supported public-media URL or a plain YouTube search query"));
  }
  r.media_type = normalise_option(request.media_type);
  const bool audio = r.media_type == QLatin1String("audio");
  if (!audio && r.media_type != QLatin1String("video")) {
    throw InvalidArgument(QStringLiteral("media_type must be 'audio' or 'video'"));
  }
  r.format_or_quality = normalise_option(request.format_or_quality);
  const QStringList& choices = audio ? AUDIO_FORMATS : VIDEO_QUALITIES;
  if (!choices.contains(r.format_or_quality)) {
    throw InvalidArgument(QStringLiteral("Invalid %1 format/quality '%2'; choose: %3")
                              .arg(r.media_type, r.format_or_quality, sorted_choices(choices)));
  }
  if (request.output_directory.trimmed().isEmpty()) {
    throw InvalidArgument(QStringLiteral("output_directory must not be empty"));
  }
  r.output_directory = expand_home(request.output_directory.trimmed());

  r.video_option = check_option(
      request.video_option ? normalise_option(*request.video_option) : (audio ? NO_CHOICE : r.format_or_quality),
      VIDEO_QUALITIES);
  r.audio_option = check_option(
      request.audio_option ? normalise_option(*request.audio_option) : (audio ? r.format_or_quality : NO_CHOICE),
      AUDIO_FORMATS);
  r.subtitles_option = check_option(normalise_option(request.subtitles_option), {QStringLiteral("all")});
  r.thumbnail_option = check_option(normalise_option(request.thumbnail_option), {QStringLiteral("jpg")});
  r.gpu_acceleration = check_option(normalise_option(request.gpu_acceleration),
                                    {QStringLiteral("auto"), QStringLiteral("cpu"), QStringLiteral("nvidia")});
  QStringList browsers = SUPPORTED_BROWSERS;
  browsers << QStringLiteral("auto");
  r.youtube_cookies_from_browser = check_option(normalise_option(request.youtube_cookies_from_browser), browsers);
  r.youtube_cookies_from_browser_spec = request.youtube_cookies_from_browser_spec.trimmed();
  if (*r.video_option == NO_CHOICE && *r.audio_option == NO_CHOICE) {
    throw InvalidArgument(QStringLiteral("At least video or audio must be selected"));
  }
  return r;
}

QString output_template(const QString& output_directory) {
  const QString folder = QDir::toNativeSeparators(absolute_clean(expand_home(output_directory)));
  const qsizetype length = folder.size();
  const qsizetype budget = std::max<qsizetype>(40, std::min<qsizetype>(120, 220 - length - 40));
  const qsizetype artist = std::max<qsizetype>(16, std::min<qsizetype>(40, budget / 3));
  const qsizetype title = std::max<qsizetype>(24, budget - artist);
  // The engine reads the whole template as template text, so a "%" in the
  // folder must be doubled or it would change where the file lands.
  QString escaped = folder;
  escaped.replace(QLatin1Char('%'), QStringLiteral("%%"));
  if (!escaped.endsWith(QDir::separator())) escaped += QDir::separator();
  return escaped + QStringLiteral("%(artist,uploader).%1B - %(title).%2B [%(id)s].%(ext)s").arg(artist).arg(title);
}

std::optional<ProgressUpdate> parse_download_progress_line(const QString& line) {
  // Only our template's own line: the marker opens it. The marker text inside
  // a title (in a metadata line or a file name) is no progress.
  if (!line.startsWith(PROGRESS_MARKER)) return std::nullopt;
  // Views into the line: a progress line arrives several times a second per job.
  const QList<QStringView> fields = QStringView(line).mid(PROGRESS_MARKER.size()).split(u'|');
  if (fields.size() != 4 && fields.size() != 7) return std::nullopt;
  const QStringView status = fields.at(0).trimmed();
  // The engine's status is a plain word ("downloading", "finished").
  const bool word = std::all_of(status.begin(), status.end(), [](QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
  });
  if (!word) return std::nullopt;
  ProgressUpdate update;
  update.status = status.isEmpty() ? QStringLiteral("downloading") : status.toString();
  update.downloaded_bytes = read_whole(fields.at(1));
  update.total_bytes = read_whole(fields.at(2));
  update.eta_seconds = read_whole(fields.at(3));
  if (fields.size() == 7) {
    update.speed_bytes_per_second = read_number(fields.at(4));
    update.fragment_index = read_whole(fields.at(5));
    update.fragment_count = read_whole(fields.at(6));
  }
  return update;
}

std::optional<QString> parse_download_destination_line(const QString& line) {
  // Our print writes the marker first and the path as a JSON string after it;
  // anything else (the marker inside a title, a file name) is not a destination.
  if (!line.startsWith(DESTINATION_MARKER)) return std::nullopt;
  // A JSON string parses only inside an array; wrapping keeps escapes intact.
  const QByteArray raw = QStringView(line).mid(DESTINATION_MARKER.size()).toUtf8();
  const QJsonDocument doc = parse_json_document(QByteArray("[") + raw + QByteArray("]"));
  if (doc.isArray() && doc.array().size() == 1 && doc.array().at(0).isString()) return doc.array().at(0).toString();
  return std::nullopt;
}

DownloadEngine::DownloadEngine(QString executable_path, std::optional<QString> ffmpeg_location, ProcessRunner* runner)
    : executable_path_(expand_home(executable_path)), runner_(runner ? runner : &SystemProcessRunner::instance()) {
  if (ffmpeg_location) {
    ffmpeg_location_ = expand_home(ffmpeg_location->trimmed());
  } else {
    ffmpeg_location_ = find_ffmpeg().value_or(QString());
  }
}

QStringList DownloadEngine::build_command(const DownloadRequest& request) const {
  const DownloadRequest r = validate_request(request);
  const bool video = *r.video_option != NO_CHOICE;
  const bool audio = *r.audio_option != NO_CHOICE;

  QStringList args{executable_path_};
  args << javascript_runtime_arguments(executable_path_);
  args << QStringLiteral("--ignore-config") << QStringLiteral("--no-playlist") << QStringLiteral("--continue")
       << QStringLiteral("--no-overwrites") << QStringLiteral("--windows-filenames") << QStringLiteral("--retries")
       << QStringLiteral("0") << QStringLiteral("--fragment-retries") << QStringLiteral("3")
       << QStringLiteral("--file-access-retries") << QStringLiteral("3") << QStringLiteral("--socket-timeout")
       << QStringLiteral("30") << QStringLiteral("--newline") << QStringLiteral("--progress")
       << QStringLiteral("--progress-delta") << QStringLiteral("0.2") << QStringLiteral("--progress-template")
       << QStringLiteral("download:") + PROGRESS_MARKER +
              QStringLiteral(
                  "%(progress.status)s|%(progress.downloaded_bytes)s|"
                  "%(progress.total_bytes,progress.total_bytes_estimate|NA)s|%(progress.eta)s|"
                  "%(progress.speed)s|%(progress.fragment_index)s|%(progress.fragment_count)s")
       << QStringLiteral("--no-simulate") << QStringLiteral("--print-json") << QStringLiteral("--print")
       << QStringLiteral("after_move:") + DESTINATION_MARKER + QStringLiteral("%(filepath)j")
       << QStringLiteral("--output") << output_template(r.output_directory) << QStringLiteral("--format");
  if (!video) {
    args << QStringLiteral("bestaudio/best");
  } else {
    const QString height = r.video_option->chopped(1);
    args << QStringLiteral(
                "bestvideo[height<=?%1][ext=mp4]+bestaudio[ext=m4a]/bestvideo[height<=?%1]+bestaudio/"
                "best[height<=?%1][ext=mp4]/best[height<=?%1]")
                .arg(height);
  }

  auto add_ffmpeg = [&] {
    if (!ffmpeg_location_.isEmpty() && !args.contains(QStringLiteral("--ffmpeg-location"))) {
      args << QStringLiteral("--ffmpeg-location") << ffmpeg_location_;
    }
  };
  if (video) {
    add_ffmpeg();
    args << QStringLiteral("--merge-output-format") << QStringLiteral("mp4") << QStringLiteral("--embed-metadata");
  }
  if (audio) {
    add_ffmpeg();
    const QString format = *r.audio_option == QLatin1String("ogg") ? QStringLiteral("vorbis") : *r.audio_option;
    args << QStringLiteral("--extract-audio") << QStringLiteral("--audio-format") << format
         << QStringLiteral("--embed-metadata");
    if (video) args << QStringLiteral("--keep-video");
    if (*r.audio_option == QLatin1String("mp3")) args << QStringLiteral("--audio-quality") << QStringLiteral("0");
  }
  if (r.subtitles_option == QLatin1String("all")) {
    // "all" would also fetch YouTube's complete live-chat replay, which is not a subtitle.
    args << QStringLiteral("--write-subs") << QStringLiteral("--sub-langs") << QStringLiteral("all,-live_chat");
  }
  // The engine cannot embed a cover into WAV or raw AAC files and fails the
  // whole job when asked to, so such a job leaves the thumbnail out.
  const bool cover_impossible = *r.audio_option == QLatin1String("wav") || *r.audio_option == QLatin1String("aac");
  if (r.thumbnail_option == QLatin1String("jpg") && !cover_impossible) {
    add_ffmpeg();
    args << QStringLiteral("--embed-thumbnail");
  }
  if (r.gpu_acceleration == QLatin1String("nvidia") && video) {
    args << QStringLiteral("--postprocessor-args") << QStringLiteral("VideoConvertor+ffmpeg_i1:-hwaccel cuda");
  }

  const bool search = !is_supported_media_url(r.source);
  if (request_targets_youtube(r.source)) {
    QString spec = r.youtube_cookies_from_browser_spec;
    if (spec.isEmpty() && r.youtube_cookies_from_browser != NO_CHOICE) {
      const QString browser = resolve_cookie_browser(r.youtube_cookies_from_browser);
      if (browser != NO_CHOICE) spec = yt_dlp_browser_spec(browser);
    }
    if (!spec.isEmpty()) args << QStringLiteral("--cookies-from-browser") << spec;
  }
  args << (search ? QStringLiteral("ytsearch1:") + r.source : r.source);
  return args;
}

DownloadResult DownloadEngine::download(const DownloadRequest& request, const ProgressObserver& progress,
                                        const EventFlag* cancel_event) const {
  return run_once(validate_request(request), progress, cancel_event);
}

DownloadResult DownloadEngine::run_once(const DownloadRequest& r, const ProgressObserver& progress,
                                        const EventFlag* cancel_event) const {
  if (!QFileInfo(executable_path_).isFile()) {
    throw DownloadError(QStringLiteral("yt-dlp executable is missing: ") + executable_path_, ErrorCategory::engine);
  }
  const QString folder = absolute_clean(r.output_directory);
  {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(folder.toStdU16String()), error);
    if (error || !QFileInfo(folder).isDir()) {
      const QString reason = error ? QString::fromLocal8Bit(error.message()) : QStringLiteral("not a folder");
      throw DownloadError(QStringLiteral("%1: %2").arg(reason, folder), ErrorCategory::output);
    }
  }

  const QStringList command = build_command(r);
  // Everything between the executable and the source is an option or its value.
  if (const auto unknown =
          first_unknown_engine_option(executable_path_, command.mid(1, command.size() - 2), cancel_event)) {
    throw DownloadError(unknown_engine_option_message(*unknown), ErrorCategory::engine);
  }
  ProcessSpec spec;
  spec.program = command.first();
  spec.arguments = command.mid(1);
  spec.working_directory = folder;
  spec.merge_output = true;
  spec.lower_priority = true;

  const QDateTime started = QDateTime::currentDateTimeUtc();
  std::unique_ptr<ChildProcess> child;
  try {
    child = runner_->start(spec);
  } catch (const ProcessStartError& error) {
    throw DownloadError(error.message(), ErrorCategory::engine);
  }

  // Only the engine's own messages explain a failure; the metadata line (the
  // uploader's title and description) and our marker lines never do.
  QStringList diagnostics;
  QStringList reported;
  QStringList announced;  // the files the engine named after its final move, in order
  QJsonObject metadata;
  {
    PauseWatcher watcher(cancel_event, child.get());
    QString line;
    for (;;) {
      const ReadStatus status = child->read_line(line, 250ms);
      if (status == ReadStatus::ended) break;
      if (status != ReadStatus::line) continue;
      while (line.endsWith(QLatin1Char('\r')) || line.endsWith(QLatin1Char('\n'))) line.chop(1);
      switch (output_line_kind(line)) {
        case OutputLineKind::progress:
          if (const auto update = parse_download_progress_line(line)) notify(progress, *update);
          break;
        case OutputLineKind::destination:
          if (const auto destination = parse_download_destination_line(line); destination && !destination->isEmpty()) {
            reported << *destination;
            announced << *destination;
          }
          break;
        case OutputLineKind::metadata: {
          const QJsonDocument doc = parse_json_document(line.trimmed().toUtf8());
          if (doc.isObject()) {
            const QJsonObject object = doc.object();
            for (auto it = object.begin(); it != object.end(); ++it) metadata.insert(it.key(), it.value());
            const QString path = metadata_path(object);
            if (!path.isEmpty()) reported << path;
          }
          break;
        }
        case OutputLineKind::diagnostic:
          diagnostics << line;
          break;
      }
    }
    watcher.finish();
  }
  std::optional<int> exit_code = child->wait(5000ms);
  if (!exit_code) {
    child->terminate_tree(1000ms);
    exit_code = child->wait(2000ms).value_or(-1);
  }

  if (cancel_event && cancel_event->is_set()) {
    notify(progress, status_event(QStringLiteral("paused")));
    throw DownloadCancelled();
  }

  if (*exit_code != 0) {
    const QString output = diagnostics.join(QLatin1Char('\n'));
    const bool youtube = request_targets_youtube(r.source);
    if (r.youtube_cookies_from_browser != NO_CHOICE && r.youtube_cookies_from_browser_spec.isEmpty() && youtube &&
        locked_cookie_store(output)) {
      // The browser holds its cookie file open; try once without its cookies.
      DownloadRequest anonymous = r;
      anonymous.youtube_cookies_from_browser = NO_CHOICE;
      return run_once(anonymous, progress, cancel_event);
    }
    const ErrorCategory category = classify_error(output);
    QString message = failure_message(diagnostics, *exit_code);
    if (category == ErrorCategory::restricted && youtube) {
      message.prepend(QStringLiteral("YouTube access verification required: "));
    }
    notify(progress, status_event(QStringLiteral("error")));
    throw DownloadError(message, category);
  }

  if (reported.isEmpty()) {
    throw DownloadError(QStringLiteral("yt-dlp completed but did not report an output file"), ErrorCategory::engine);
  }
  const QString media_id = metadata.value(QStringLiteral("id")).toVariant().toString();
  const QStringList resolved = resolve_job_outputs(reported, announced, folder, media_id, started);
  if (resolved.isEmpty()) {
    throw DownloadError(
        QStringLiteral("yt-dlp meldete einen Erfolg, aber die konvertierte Ausgabedatei wurde nicht gefunden"),
        ErrorCategory::output);
  }

  // The main file is the one the engine last moved into place; subtitles and
  // other side files found by their id come later in the list but are not it.
  qsizetype main_index = resolved.size() - 1;
  if (!announced.isEmpty()) {
    const QString moved = absolute_clean(QDir(folder).filePath(announced.last()));
    const qsizetype exact = resolved.indexOf(moved);
    if (exact >= 0) {
      main_index = exact;
    } else {
      // Converted after the announcement: the same stem with another
      // extension, but never a subtitle that shares the stem.
      const QString prefix = stem_of(QFileInfo(moved).fileName()) + QLatin1Char('.');
      for (qsizetype i = 0; i < resolved.size(); ++i) {
        const QString name = QFileInfo(resolved.at(i)).fileName();
        if (name.startsWith(prefix) && !is_subtitle_file(name)) main_index = i;
      }
    }
  }

  DownloadResult result;
  for (const QString& path : resolved) result.destinations << tidy_file_name(path);
  result.destination = result.destinations.at(main_index);
  const QString title = metadata.value(QStringLiteral("title")).toString();
  result.title = title.isEmpty() ? stem_of(QFileInfo(result.destination).fileName()) : title;
  notify(progress, status_event(QStringLiteral("finished")));
  return result;
}

}  // namespace velmora
