/*
 * Runs the engine as a child process to read metadata and turns its output into JSON objects or a
 * typed failure. The single-source probe builds a command, runs it and takes the last JSON object;
 * a locked cookie file leads to one anonymous retry. The collection probe lists a link, walks
 * nested entries and follows channel tabs under one shared deadline. Both start the engine through
 * the same helper and word and classify failures from its non-metadata lines. The cookie setting
 * can change while workers share a probe, so it is read and written under the probe's lock.
 */
#include "engine/probe.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/errors.h"
#include "engine/js_runtime.h"

namespace velmora {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

const QString ENGINE_MISSING = QStringLiteral("Die Download-Engine ist noch nicht installiert.");

// An empty setting and "none" in any letter case both mean that no cookies are lent.
bool is_none(const QString& spec) {
  return spec.isEmpty() || case_fold(spec) == QLatin1String("none");
}

// A whole object on one line, whether or not our parser accepts every value
// in it (the engine writes NaN for some missing numbers).
bool is_json_line(const QString& line) {
  const QString trimmed = line.trimmed();
  return trimmed.startsWith(u'{') && trimmed.endsWith(u'}');
}

// Stricter than is_json_line: a line can look like an object and still not parse. Such a line is
// then neither an answer here nor part of a failure text.
std::optional<QJsonObject> json_object(const QString& line) {
  const QString trimmed = line.trimmed();
  // Rejects ordinary messages before the parser is tried on them.
  if (!trimmed.startsWith(u'{')) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument document = parse_json_document(trimmed.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

// The engine's own messages of a failed probe. Metadata lines are left out:
// they carry the uploader's texts (a title "Rate limit demo" is no rate limit),
// and they must never become the failure that is shown, stored or classified.
QString failure_text(const ProcessOutcome& outcome) {
  // Lines from the normal output come first, then those from the error output. The result is empty
  // when the engine printed nothing but metadata; callers then put their own message in its place.
  QStringList parts;
  for (const QString& line : outcome.lines) {
    if (!is_json_line(line)) parts << line;
  }
  for (const QString& line : outcome.error_output.split(u'\n')) {
    if (!is_json_line(line)) parts << line;
  }
  return parts.join(u'\n').trimmed();
}

// The command must not be empty: its first element is the program, the rest are the arguments. A
// null runner selects the real child processes.
ProcessOutcome run_engine(ProcessRunner* runner, const QStringList& command, milliseconds limit,
                          const EventFlag* cancel) {
  ProcessSpec spec;
  spec.program = command.front();
  spec.arguments = command.mid(1);
  // Keeps the two output streams apart, so answers are looked for in the normal output while
  // failure_text reads both.
  spec.merge_output = false;
  ProcessRunner& chosen = runner ? *runner : SystemProcessRunner::instance();
  try {
    return run_to_completion(chosen, spec, limit, cancel, milliseconds(200));
  } catch (const ProcessStartError& error) {
    // The engine file can exist and still fail to start. Callers then see the same exception type
    // as for a missing engine.
    throw PreflightError(error.message(), error_category_text(ErrorCategory::engine));
  }
}

bool engine_exists(const QString& path) {
  const QFileInfo info(path);
  return info.exists() && info.isFile();
}

}  // namespace

ProbeSourceKind probe_source_kind(const QString& source) {
  const QString trimmed = source.trimmed();
  static const QRegularExpression link(QStringLiteral("^https?://\\S+$"), QRegularExpression::CaseInsensitiveOption);
  return link.match(trimmed).hasMatch() ? ProbeSourceKind::url : ProbeSourceKind::search;
}

// ---------------------------------------------------------------------------
// Single video

YtDlpInfoProbe::YtDlpInfoProbe(QString executable_path, InfoProbeOptions options)
    : executable_path_(std::move(executable_path)), options_(std::move(options)) {
  // Trimmed but not case-folded: the cookie setting may name a profile folder,
  // and folding would change that path ("ß" becomes "ss", case matters on Linux).
  cookies_ = options_.cookies_from_browser.trimmed();
  // One stored spelling for "no cookies", so the getter never returns an empty text or "NONE".
  if (is_none(cookies_)) cookies_ = QStringLiteral("none");
}

// Returns a copy made under the lock, because another worker may be switching the setting to
// "none" at that moment.
QString YtDlpInfoProbe::cookies_from_browser() const {
  std::lock_guard guard(lock_);
  return cookies_;
}

bool YtDlpInfoProbe::cookie_fallback_used() const {
  std::lock_guard guard(lock_);
  return cookie_fallback_used_;
}

QStringList YtDlpInfoProbe::build_command(const QString& source) const {
  return build_command(source, probe_source_kind(source));
}

QStringList YtDlpInfoProbe::build_command(const QString& source, ProbeSourceKind kind) const {
  // Read once into a local copy: the test below and the argument then use the same value even if
  // another worker switches the setting in between.
  const QString cookies = cookies_from_browser();
  QStringList args{executable_path_};
  args << javascript_runtime_arguments(executable_path_);
  args << QStringLiteral("--ignore-config") << QStringLiteral("--no-playlist") << QStringLiteral("--skip-download")
       << QStringLiteral("--dump-single-json");
  // Cookies are passed only when the source text itself contains "youtu" in any letter case, which
  // covers both youtube.com and youtu.be links.
  if (!is_none(cookies) && case_fold(source).contains(QLatin1String("youtu")))
    args << QStringLiteral("--cookies-from-browser") << cookies;
  // After "--" the engine reads only addresses, so a source beginning with
  // "-" can never switch on an option.
  args << QStringLiteral("--");
  const QString trimmed = source.trimmed();
  // The search text "lofi mix" becomes "ytsearch1:lofi mix", which asks for a single result; a
  // link is passed without a prefix.
  args << (kind == ProbeSourceKind::url ? trimmed : QStringLiteral("ytsearch1:") + trimmed);
  return args;
}

std::optional<QJsonObject> probe_answer(const QStringList& lines, ProbeSourceKind kind) {
  // Goes backwards, so warnings after the answer are skipped and the last JSON object wins over
  // earlier ones.
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    auto object = json_object(*it);
    if (!object) continue;
    // A search answers with a one-entry result list; the video is its entry.
    const QJsonValue entries = object->value(QStringLiteral("entries"));
    // The first object found from the end decides. If its result list is empty, the search has no
    // answer, and earlier lines are not tried. For a link, an object with "entries" is returned
    // whole.
    if (kind == ProbeSourceKind::search && entries.isArray()) {
      const QJsonArray list = entries.toArray();
      if (!list.isEmpty() && list.first().isObject()) return list.first().toObject();
      return std::nullopt;
    }
    return object;
  }
  return std::nullopt;
}

QJsonObject YtDlpInfoProbe::inspect(const QString& source) {
  return inspect_once(source, probe_source_kind(source), true);
}

QJsonObject YtDlpInfoProbe::inspect(const QString& source, ProbeSourceKind kind) {
  return inspect_once(source, kind, true);
}

// Does one engine run, plus at most one more: the retry passes false for `may_fall_back`.
// Cancellation and time-out are checked before the output is read, so a line from an interrupted
// run is not taken as the answer.
QJsonObject YtDlpInfoProbe::inspect_once(const QString& source, ProbeSourceKind kind, bool may_fall_back) {
  if (!engine_exists(executable_path_)) throw PreflightError(ENGINE_MISSING, QStringLiteral("engine"));
  const QStringList command = build_command(source, kind);
  // Taken from the command, not from the current setting: another worker may have switched to
  // "none" while this run was still using cookies, and this run then needs its retry too.
  const bool used_cookies = command.contains(QStringLiteral("--cookies-from-browser"));
  const ProcessOutcome outcome = run_engine(options_.runner, command, options_.time_limit, options_.cancel);
  if (outcome.cancelled)
    throw PreflightError(QStringLiteral("TXT-Import wurde unterbrochen."), QStringLiteral("cancelled"));
  if (outcome.timed_out)
    throw ProbeTimeout(QStringLiteral("Die Metadatenabfrage hat nach %1 Sekunden nicht geantwortet.")
                           .arg(options_.time_limit.count() / 1000));

  const bool success = outcome.exit_code == 0;
  // Unless `require_success` is set, a readable answer counts even with a non-zero exit code. When
  // it is set, a failed run goes on to the error handling although it may have printed metadata.
  if (success || !options_.require_success) {
    if (auto answer = probe_answer(outcome.lines, kind)) return std::move(*answer);
  }

  const QString text = failure_text(outcome);
  const QString folded = case_fold(text);
  // All conditions must hold: a retry is allowed, this run really sent cookies, and the folded
  // message contains both phrases. Other cookie errors are reported as they are.
  if (may_fall_back && options_.allow_cookie_fallback && used_cookies &&
      folded.contains(QLatin1String("could not copy")) && folded.contains(QLatin1String("cookie database"))) {
    {
      // The browser holds its cookie file open: continue anonymously for this
      // and every later source of the batch.
      std::lock_guard guard(lock_);
      cookies_ = QStringLiteral("none");
      cookie_fallback_used_ = true;
    }
    // The inner block has released the lock by now. The retry builds a new command, which takes
    // the same non-recursive mutex, so calling it with the lock held would deadlock.
    return inspect_once(source, kind, false);
  }
  // Also reached after a run with exit code 0 that gave no answer, such as a search without
  // results. The substitute text is classified like an engine message.
  const QString message = text.isEmpty() ? QStringLiteral("Metadaten konnten nicht gelesen werden.") : text;
  throw PreflightError(message, error_category_text(classify_error(message)));
}

// ---------------------------------------------------------------------------
// Collections

namespace {

// Tells links to other lists from links to videos. A plain video in a flat listing may also have
// the type "url", so the extractor key has to decide. Objects with their own "entries" array are
// handled before this test.
bool is_collection_reference(const QJsonObject& entry) {
  const QString type = entry.value(QStringLiteral("_type")).toString();
  const QString extractor = entry.value(QStringLiteral("ie_key")).toString();
  if (type == QLatin1String("playlist")) return true;
  return (type == QLatin1String("url") || type == QLatin1String("url_transparent")) &&
         (extractor == QLatin1String("YoutubeTab") || extractor == QLatin1String("YoutubePlaylist"));
}

// Appends to `out` depth first, which keeps the collection's order. `limit` applies to the whole
// of `out`, not to one level, so nested lists share the same allowance.
void walk_entries(const QJsonArray& entries, const QString& collection_title,
                  const std::function<QJsonObject(const QString&)>& follow, int limit, QJsonArray& out) {
  for (const QJsonValue& value : entries) {
    if (out.size() >= limit) return;
    if (!value.isObject()) {
      // Kept, so the expander can report the entry as unusable.
      out.append(value);
      continue;
    }
    const QJsonObject entry = value.toObject();
    const QJsonValue nested = entry.value(QStringLiteral("entries"));
    if (nested.isArray()) {
      // The outermost title is passed down, so videos inside a nested list get that title and not
      // the nested list's own.
      walk_entries(nested.toArray(), collection_title, follow, limit, out);
      continue;
    }
    if (is_collection_reference(entry)) {
      // Only a channel's own tabs are followed; playlists a channel merely
      // links to are other collections, not its videos.
      const QString link = entry.value(QStringLiteral("url")).toString();
      const bool tab = entry.value(QStringLiteral("ie_key")).toString() == QLatin1String("YoutubeTab") &&
                       !link.contains(QLatin1String("/playlist")) && !link.contains(QLatin1String("list="));
      if (follow && tab && !link.isEmpty()) {
        const QJsonObject answer = follow(link);
        const QJsonValue tab_entries = answer.value(QStringLiteral("entries"));
        // The empty `follow` stops the chain here: references inside a tab's answer are dropped,
        // so tabs that point to each other cannot cause an endless walk.
        if (tab_entries.isArray()) walk_entries(tab_entries.toArray(), collection_title, {}, limit, out);
      }
      // The reference itself is not a video and is left out, whether or not its tab could be read.
      continue;
    }
    QJsonObject video = entry;
    // A missing or null title is filled in, while a title the entry already carries as text is
    // kept.
    if (!collection_title.isEmpty() && !video.value(QStringLiteral("playlist_title")).isString())
      video.insert(QStringLiteral("playlist_title"), collection_title);
    out.append(video);
  }
}

}  // namespace

QJsonArray collection_entries(const QJsonObject& answer, const std::function<QJsonObject(const QString&)>& follow,
                              int limit) {
  QJsonArray out;
  const QJsonValue entries = answer.value(QStringLiteral("entries"));
  if (!entries.isArray()) {
    // A single video rather than a collection: its one entry is itself.
    out.append(answer);
    return out;
  }
  // A missing title gives an empty string, and the walk then adds no title to the entries.
  QString title = answer.value(QStringLiteral("title")).toString().trimmed();
  walk_entries(entries.toArray(), title, follow, limit, out);
  return out;
}

YtDlpCollectionProbe::YtDlpCollectionProbe(QString executable_path, ProcessRunner* runner,
                                           std::chrono::milliseconds time_limit)
    : executable_path_(std::move(executable_path)), runner_(runner), time_limit_(time_limit) {}

QStringList YtDlpCollectionProbe::build_command(const QString& collection_link) const {
  QStringList args{executable_path_};
  args << javascript_runtime_arguments(executable_path_);
  // Asks for entries "1:1001", so the engine itself stops listing one entry past what an import
  // takes.
  args << QStringLiteral("--flat-playlist") << QStringLiteral("--skip-download") << QStringLiteral("--dump-single-json")
       << QStringLiteral("--playlist-items") << QStringLiteral("1:%1").arg(MAX_LISTED_ENTRIES) << QStringLiteral("--")
       << collection_link.trimmed();
  return args;
}

QJsonArray YtDlpCollectionProbe::inspect_collection(const QString& collection_link) {
  if (!engine_exists(executable_path_)) throw PreflightError(ENGINE_MISSING, QStringLiteral("engine"));
  // Fixed once for the whole collection, so each followed tab gets only the time that the earlier
  // runs left over.
  const auto deadline = SteadyClock::now() + time_limit_;
  const auto remaining = [&] {
    // Clamped, because the deadline may already have passed when the next tab is due; the limit
    // handed on is then 0 and not negative.
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()));
  };
  // Each line that parses as an object is an answer, and the exit code is not consulted, so a
  // listing that ended with an error still counts for what it printed. Without any object it
  // throws, so the returned vector is never empty.
  const auto list = [&](const QString& link) -> std::vector<QJsonObject> {
    const ProcessOutcome outcome = run_engine(runner_, build_command(link), remaining(), nullptr);
    if (outcome.timed_out)
      throw ProbeTimeout(
          QStringLiteral("Die Sammlung hat nach %1 Sekunden nicht geantwortet.").arg(time_limit_.count() / 1000));
    std::vector<QJsonObject> answers;
    for (const QString& line : outcome.lines) {
      if (auto object = json_object(line)) answers.push_back(std::move(*object));
    }
    if (answers.empty()) {
      const QString text = failure_text(outcome);
      const QString message = text.isEmpty() ? QStringLiteral("Sammlung konnte nicht gelesen werden.") : text;
      throw PreflightError(message, error_category_text(classify_error(message)));
    }
    return answers;
  };

  // A channel's home page may answer with references to its tabs (videos,
  // shorts, live) instead of videos; those tabs are listed in turn, within the
  // same time limit. A tab that cannot be read is left out.
  const auto follow = [&](const QString& tab_link) -> QJsonObject {
    // Catches only PreflightError. A ProbeTimeout is a different type and passes through, so
    // running out of time on a tab ends the whole listing.
    try {
      const auto answers = list(tab_link);
      // An answer is certain to be there, since `list` throws when it has none.
      return answers.front();
    } catch (const PreflightError&) {
      return {};
    }
  };

  QJsonArray entries;
  for (const QJsonObject& answer : list(collection_link)) {
    // Each answer gets only the room that is left: after 600 entries the next one may add 401.
    const QJsonArray part = collection_entries(answer, follow, MAX_LISTED_ENTRIES - static_cast<int>(entries.size()));
    for (const QJsonValue& value : part) entries.append(value);
    if (entries.size() >= MAX_LISTED_ENTRIES) break;
  }
  return entries;
}

}  // namespace velmora
