/*
 * Recognises live-stream links, reduces them to one canonical form per channel or video, and
 * interprets what yt-dlp reports about them. The registry picks an adapter by the link's host; the
 * adapter then checks the path by its platform's rules, builds the probe command and turns the
 * probe's output into a status. Channel keys and identities are derived from the canonical link,
 * so different spellings of one channel compare equal. The adapters live in one shared registry
 * built on first use, and the pointers handed out refer into it.
 */
#include "live/live_platforms.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/site_domains.h"
#include "base/text.h"
#include "base/url_split.h"

namespace velmora {
namespace {

const QString INVALID_URL = QStringLiteral("Enter a valid public live URL");

// The marker lists are searched for in case-folded text, so new entries must be written in lower
// case.
const QStringList AUTH_MARKERS = {QStringLiteral("login required"), QStringLiteral("log in to"),
                                  QStringLiteral("sign in to"), QStringLiteral("cookies are required"),
                                  QStringLiteral("authentication required")};
const QStringList UNAVAILABLE_MARKERS = {
    QStringLiteral("unsupported url"), QStringLiteral("video unavailable"), QStringLiteral("private video"),
    QStringLiteral("not available in your country"), QStringLiteral("geo-restricted")};
const QStringList COMMON_OFFLINE_MARKERS = {QStringLiteral("not currently live"), QStringLiteral("is offline"),
                                            QStringLiteral("user is not live"), QStringLiteral("livestream has ended"),
                                            QStringLiteral("stream is offline")};

struct CheckedLink {
  UrlParts parts;
  QString host;  // folded, one leading "www." removed
};

QString without_www(const QString& host) {
  return host.startsWith(QStringLiteral("www.")) ? host.mid(4) : host;
}

// The public-link check every normalisation and match starts with.
CheckedLink check_public_link(const QString& value) {
  // Trimming comes first, so a line break pasted after the link does no harm, while one inside it
  // is refused.
  const QString trimmed = value.trimmed();
  if (trimmed.isEmpty() || trimmed.contains(u'\n') || trimmed.contains(u'\r')) throw InvalidArgument(INVALID_URL);
  const UrlParts parts = split_url(trimmed);
  if (!parts.valid) throw InvalidArgument(INVALID_URL);
  const UrlAuthority authority = split_authority(parts.authority);
  std::optional<int> port;
  if (authority.port_text) {
    const QString& text = *authority.port_text;
    const bool digits = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    bool ok = false;
    // Testing for plain digits keeps out signs such as "+80", which the conversion would accept.
    // An empty text passes that test but fails the conversion. Nine digits at most keeps the
    // number well inside the range before it is compared with 65535.
    const qlonglong number = digits && text.size() <= 9 ? text.toLongLong(&ok) : -1;
    if (!ok || number < 0 || number > 65535) throw InvalidArgument(INVALID_URL);
    port = static_cast<int>(number);
  }
  const QString scheme = case_fold(parts.scheme);
  if ((scheme != QStringLiteral("https") && scheme != QStringLiteral("http")) || authority.hostname.isEmpty()) {
    throw InvalidArgument(QStringLiteral("Live URLs must start with http:// or https://"));
  }
  // Ports 80 and 443 are accepted with either scheme. They vanish from the result, since canonical
  // links are built from the host without its port.
  if (authority.username || authority.password || (port && *port != 80 && *port != 443)) {
    throw InvalidArgument(QStringLiteral("Live URLs must not contain credentials or a custom port"));
  }
  return CheckedLink{parts, without_www(case_fold(authority.hostname))};
}

// Empty parts are skipped, so "/name/" and "//name" both give the single segment "name".
QStringList segments_of(const QString& path) {
  return path.split(u'/', Qt::SkipEmptyParts);
}

bool is_channel_name(const QString& name) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_.\\-]+$"));
  return pattern.match(name).hasMatch();
}

// Sets a minimum of six characters and no maximum; it tests the form of an ID, not whether the
// video exists.
bool is_video_id(const QString& id) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_\\-]{6,}$"));
  return pattern.match(id).hasMatch();
}

bool is_youtube_channel_segment(const QString& segment) {
  static const QRegularExpression pattern(QStringLiteral("^@?[A-Za-z0-9_.\\-]+$"));
  return pattern.match(segment).hasMatch();
}

// Only the text is folded, so the word to compare with must already be in lower case.
bool folds_to(const QString& text, const QString& word) {
  return case_fold(text) == word;
}

QString youtube_watch_link(const QString& id) {
  return QStringLiteral("https://www.%1/watch?v=%2").arg(YOUTUBE_DOMAIN, id);
}

// Twitch and Kick: one segment, the streamer's channel name.
QString normalize_channel_link(const CheckedLink& link, const QString& display_name, const QStringList& reserved,
                               const QString& canonical_host) {
  const QStringList segments = segments_of(link.parts.path);
  // The size test must come first, as it guards the access to the first segment. Reserved words
  // are pages of the site that have the same one-segment shape as a channel.
  if (segments.size() != 1 || reserved.contains(case_fold(segments.first()))) {
    throw InvalidArgument(QStringLiteral("URL must point directly to a %1 streamer channel").arg(display_name));
  }
  if (!is_channel_name(segments.first())) {
    throw InvalidArgument(QStringLiteral("URL must point directly to a valid %1 streamer channel").arg(display_name));
  }
  // Folding the name makes "/Foo/" and "/foo" the same canonical link, which later comparisons
  // rely on.
  return QStringLiteral("https://%1/%2").arg(canonical_host, case_fold(segments.first()));
}

QString normalize_tiktok(const CheckedLink& link) {
  const QStringList segments = segments_of(link.parts.path);
  // The profile and its live page are both accepted and lead to the same link: "/@Name" and
  // "/@Name/LIVE" become "/@name/live".
  const bool shape = (segments.size() == 1 || segments.size() == 2) && segments.first().startsWith(u'@') &&
                     (segments.size() == 1 || folds_to(segments.at(1), QStringLiteral("live")));
  if (!shape) throw InvalidArgument(QStringLiteral("URL must point to a TikTok streamer profile or its /live page"));
  // A bare "@" leaves an empty handle, which the name check refuses.
  const QString handle = segments.first().mid(1);
  if (!is_channel_name(handle)) throw InvalidArgument(QStringLiteral("TikTok streamer handle is invalid"));
  return QStringLiteral("https://www.%1/@%2/live").arg(TIKTOK_DOMAIN, case_fold(handle));
}

QString normalize_youtube(const CheckedLink& link) {
  const QStringList segments = segments_of(link.parts.path);
  // On the short host the whole path is the video ID; it is rewritten to the watch form so that
  // both spellings of a video match.
  if (link.host == YOUTUBE_SHORT_DOMAIN) {
    if (segments.size() != 1 || !is_video_id(segments.first())) {
      throw InvalidArgument(QStringLiteral("YouTube short URL does not contain a valid video ID"));
    }
    return youtube_watch_link(segments.first());
  }
  if (!segments.isEmpty() && folds_to(segments.first(), QStringLiteral("watch"))) {
    // The first non-blank "v" is the video; blank values carry nothing.
    QString id;
    // With "v=&v=abc123" the result is abc123. Other parameters, such as a playlist, are dropped
    // from the canonical link.
    for (const auto& [name, value] : parse_query_pairs(link.parts.query)) {
      if (name == QStringLiteral("v") && !value.isEmpty()) {
        id = value;
        break;
      }
    }
    if (!is_video_id(id)) throw InvalidArgument(QStringLiteral("YouTube URL does not contain a valid video ID"));
    return youtube_watch_link(id);
  }
  const QString wrong_shape = QStringLiteral("URL must point to a YouTube channel, handle or live video");
  if (segments.isEmpty()) throw InvalidArgument(wrong_shape);
  QStringList base;
  // Accepted are a handle, or "user", "c" or "channel" followed by a name, each with an optional
  // "live" at the end. A bare "/name" is refused.
  const QString first_folded = case_fold(segments.first());
  if (segments.first().startsWith(u'@') && segments.size() <= 2 &&
      (segments.size() == 1 || folds_to(segments.at(1), QStringLiteral("live")))) {
    base = segments.mid(0, 1);
  } else if ((first_folded == QStringLiteral("user") || first_folded == QStringLiteral("c") ||
              first_folded == QStringLiteral("channel")) &&
             (segments.size() == 2 || segments.size() == 3) &&
             (segments.size() == 2 || folds_to(segments.at(2), QStringLiteral("live")))) {
    // The segments keep the case they were entered in, because YouTube channel IDs are
    // case-sensitive; channel_identity later folds the parts where case does not matter.
    base = segments.mid(0, 2);
  } else {
    throw InvalidArgument(wrong_shape);
  }
  for (const QString& segment : base) {
    if (!is_youtube_channel_segment(segment)) throw InvalidArgument(QStringLiteral("YouTube channel URL is invalid"));
  }
  return QStringLiteral("https://www.%1/%2/live").arg(YOUTUBE_DOMAIN, base.join(u'/'));
}

// Text fields of the engine's metadata: trimmed, empty counts as absent.
std::optional<QString> metadata_text(const QJsonObject& metadata, const QString& key) {
  // A missing key gives an undefined value, which ends in the last branch like null, booleans,
  // lists and objects.
  const QJsonValue value = metadata.value(key);
  QString text;
  if (value.isString()) {
    text = value.toString();
  } else if (value.isDouble()) {
    const double number = value.toDouble();
    // Whole numbers below 1e15 are written as integers, so an ID of 1234567890 does not turn into
    // exponent form. The limit also keeps the cast within qint64. Other numbers get 17 digits,
    // enough to identify a double exactly.
    text = number == std::floor(number) && std::abs(number) < 1e15 ? QString::number(static_cast<qint64>(number))
                                                                   : QString::number(number, 'g', 17);
  } else {
    return std::nullopt;
  }
  text = text.trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

std::optional<double> metadata_time(const QJsonObject& metadata) {
  // The presence of the key decides, not its value: a null release time gives no time even when a
  // timestamp is there.
  const QString key = metadata.contains(QStringLiteral("release_timestamp")) ? QStringLiteral("release_timestamp")
                                                                             : QStringLiteral("timestamp");
  // Booleans, null, lists and objects carry no time.
  return json_number(metadata.value(key));
}

// Searches from the end, so warnings or progress lines printed before the metadata are passed
// over. The object must fill one whole line; JSON spread over several lines is not found.
std::optional<QJsonObject> last_json_object(const QString& stdout_text) {
  const QStringList lines = stdout_text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    const QString line = it->trimmed();
    if (line.isEmpty()) continue;
    QJsonParseError error;
    const QJsonDocument document = parse_json_document(line.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError && document.isObject()) return document.object();
  }
  return std::nullopt;
}

bool contains_any(const QString& folded, const QStringList& markers) {
  return std::any_of(markers.cbegin(), markers.cend(), [&folded](const QString& m) { return folded.contains(m); });
}

LivePlatformAdapter make_adapter(const QString& id, const QString& display_name, const QStringList& hosts,
                                 LivePlatformCapabilities capabilities, const QStringList& extra_offline) {
  LivePlatformAdapter adapter;
  adapter.platform_id = id;
  adapter.display_name = display_name;
  adapter.hostnames = hosts;
  adapter.capabilities = std::move(capabilities);
  adapter.offline_markers = COMMON_OFFLINE_MARKERS + extra_offline;
  return adapter;
}

// The order of the two backends is the fallback order in choose_backend.
LivePlatformCapabilities recordable(const QString& preferred, const QString& second) {
  LivePlatformCapabilities caps;
  caps.follow = true;
  caps.one_shot = true;
  caps.public_probe = true;
  caps.recording_backends = {preferred, second};
  caps.preferred_backend = preferred;
  return caps;
}

// Such a platform is still detected and its links normalised, but choose_backend returns nothing,
// building a probe command throws, and classification reports it as unavailable with this reason.
LivePlatformCapabilities recognised_only(const QString& reason) {
  LivePlatformCapabilities caps;
  caps.available = false;
  caps.unavailable_reason = reason;
  return caps;
}

}  // namespace

QString live_probe_status_text(LiveProbeStatus status) {
  // There is no default label, so compilers can warn when a new status is not handled. Error
  // leaves the switch and shares the final return with values outside the enumeration.
  switch (status) {
    case LiveProbeStatus::Live:
      return QStringLiteral("live");
    case LiveProbeStatus::Offline:
      return QStringLiteral("offline");
    case LiveProbeStatus::Upcoming:
      return QStringLiteral("upcoming");
    case LiveProbeStatus::AuthRequired:
      return QStringLiteral("auth_required");
    case LiveProbeStatus::Unavailable:
      return QStringLiteral("unavailable");
    case LiveProbeStatus::Error:
      break;
  }
  return QStringLiteral("error");
}

std::optional<LiveProbeStatus> live_probe_status_from_text(const QString& text) {
  // Searches with the forward conversion, so the two directions cannot drift apart. The match is
  // exact, including case, and unknown text gives no status rather than Error. A new status has to
  // be added to this list as well.
  for (const LiveProbeStatus status :
       {LiveProbeStatus::Live, LiveProbeStatus::Offline, LiveProbeStatus::Upcoming, LiveProbeStatus::AuthRequired,
        LiveProbeStatus::Unavailable, LiveProbeStatus::Error}) {
    if (live_probe_status_text(status) == text) return status;
  }
  return std::nullopt;
}

std::optional<QString> LivePlatformCapabilities::choose_backend(const QStringList& available_backends) const {
  if (!available) return std::nullopt;
  QStringList installed;
  // Only the installed names are trimmed and folded, so the backend names in the capabilities must
  // already be in lower case.
  for (const QString& name : available_backends) installed << case_fold(name.trimmed());
  // The preferred backend wins wherever it stands in the installed list. Otherwise the order of
  // recording_backends decides, not the order of the caller's list.
  if (preferred_backend && installed.contains(*preferred_backend)) return preferred_backend;
  for (const QString& backend : recording_backends) {
    if (installed.contains(backend)) return backend;
  }
  return std::nullopt;
}

// A malformed link counts as no match instead of an error, which lets detect try one adapter after
// another. Only the host is compared, so a match does not mean that normalize_url accepts the
// path.
bool LivePlatformAdapter::matches(const QString& value) const {
  try {
    return hostnames.contains(check_public_link(value).host);
  } catch (const InvalidArgument&) {
    return false;
  }
}

QString LivePlatformAdapter::normalize_url(const QString& value) const {
  const CheckedLink link = check_public_link(value);
  if (!hostnames.contains(link.host)) throw InvalidArgument(QStringLiteral("URL does not belong to ") + display_name);
  if (platform_id == live_platform_id::TWITCH) {
    static const QStringList reserved = {QStringLiteral("videos"),    QStringLiteral("search"),
                                         QStringLiteral("settings"),  QStringLiteral("directory"),
                                         QStringLiteral("downloads"), QStringLiteral("clips")};
    return normalize_channel_link(link, QStringLiteral("Twitch"), reserved, QStringLiteral("www.") + TWITCH_DOMAIN);
  }
  if (platform_id == live_platform_id::KICK) {
    static const QStringList reserved = {QStringLiteral("auth"), QStringLiteral("search"), QStringLiteral("video"),
                                         QStringLiteral("categories"), QStringLiteral("clips")};
    return normalize_channel_link(link, QStringLiteral("Kick"), reserved, KICK_DOMAIN);
  }
  if (platform_id == live_platform_id::TIKTOK) return normalize_tiktok(link);
  if (platform_id == live_platform_id::YOUTUBE) return normalize_youtube(link);
  // Platforms without rules of their own keep their path as entered but lose the query and
  // fragment; an empty path becomes "/".
  const QString path = link.parts.path.isEmpty() ? QStringLiteral("/") : link.parts.path;
  return QStringLiteral("https://") + link.host + path;
}

QStringList LivePlatformAdapter::build_yt_dlp_probe_command(const QString& executable, const QString& value) const {
  // Throws before the link is looked at, so an unsupported platform is reported as such even when
  // the link is invalid too.
  if (!capabilities.available || !capabilities.public_probe) {
    throw LivePlatformNotSupported(
        display_name + QStringLiteral(": ") +
        capabilities.unavailable_reason.value_or(QStringLiteral("public live probing is unavailable")));
  }
  // --ignore-no-formats-error: a scheduled stream has no formats yet; without
  // it the engine fails and prints no metadata, so "upcoming" would never be seen.
  return {executable,
          QStringLiteral("--ignore-config"),
          QStringLiteral("--no-cache-dir"),
          QStringLiteral("--no-playlist"),
          QStringLiteral("--skip-download"),
          QStringLiteral("--dump-single-json"),
          QStringLiteral("--ignore-no-formats-error"),
          normalize_url(value)};
}

LiveProbeResult LivePlatformAdapter::classify_yt_dlp_probe(const std::optional<QJsonObject>& metadata,
                                                           const QString& stdout_text, const QString& stderr_text,
                                                           int return_code) const {
  LiveProbeResult result;
  if (!capabilities.available) {
    result.status = LiveProbeStatus::Unavailable;
    result.diagnostic = capabilities.unavailable_reason;
    return result;
  }
  std::optional<QJsonObject> data;
  // An empty metadata object counts as absent, and the engine's printed output is searched
  // instead.
  if (metadata && !metadata->isEmpty()) {
    data = metadata;
  } else {
    data = last_json_object(stdout_text);
  }
  // Once metadata is found it alone decides: the return code and the error text are ignored, and
  // no diagnostic is set.
  if (data) {
    const QJsonValue is_live = data->value(QStringLiteral("is_live"));
    const QJsonValue live_status = data->value(QStringLiteral("live_status"));
    const QString folded_status = live_status.isString() ? case_fold(live_status.toString()) : QString();
    // Either sign is enough, so a true is_live wins over a status that says upcoming. Only a real
    // boolean counts; the string "true" does not.
    if ((is_live.isBool() && is_live.toBool()) || folded_status == QStringLiteral("live") ||
        folded_status == QStringLiteral("is_live")) {
      result.status = LiveProbeStatus::Live;
    } else if (folded_status == QStringLiteral("is_upcoming") || folded_status == QStringLiteral("upcoming")) {
      result.status = LiveProbeStatus::Upcoming;
    } else {
      // Everything else is offline, including an ended stream, an ordinary video and metadata with
      // neither field.
      result.status = LiveProbeStatus::Offline;
    }
    result.stream_id = metadata_text(*data, QStringLiteral("id"));
    result.title = metadata_text(*data, QStringLiteral("title"));
    // The first name that is not blank wins, so the uploader is used only when the channel is
    // missing or empty.
    for (const QString& key : {QStringLiteral("channel"), QStringLiteral("uploader"), QStringLiteral("creator")}) {
      if (auto name = metadata_text(*data, key)) {
        result.channel_name = name;
        break;
      }
    }
    result.started_at = metadata_time(*data);
    return result;
  }
  QStringList parts;
  // Both outputs are searched, as a message may appear in either; errors come first in the
  // diagnostic shown.
  if (!stderr_text.trimmed().isEmpty()) parts << stderr_text.trimmed();
  if (!stdout_text.trimmed().isEmpty()) parts << stdout_text.trimmed();
  const QString diagnostic = parts.join(u'\n');
  const QString folded = case_fold(diagnostic);
  // The order decides when several markers occur: text with both "sign in to" and "is offline" is
  // reported as needing a login, and offline wins over unavailable.
  if (contains_any(folded, AUTH_MARKERS)) {
    result.status = LiveProbeStatus::AuthRequired;
  } else if (contains_any(folded, offline_markers)) {
    result.status = LiveProbeStatus::Offline;
  } else if (contains_any(folded, UNAVAILABLE_MARKERS)) {
    result.status = LiveProbeStatus::Unavailable;
  } else {
    // Without a known marker the exit code decides: non-zero is an error, while zero with no
    // metadata is taken as not live.
    result.status = return_code != 0 ? LiveProbeStatus::Error : LiveProbeStatus::Offline;
  }
  if (!diagnostic.isEmpty()) result.diagnostic = diagnostic;
  return result;
}

LivePlatformRegistry::LivePlatformRegistry(std::vector<LivePlatformAdapter> adapters) : adapters_(std::move(adapters)) {
  for (size_t i = 0; i < adapters_.size(); ++i) {
    // The map stores positions instead of pointers, so it remains valid when the registry is
    // copied or moved. IDs are stored as given while get folds its argument, so an adapter's ID
    // must be in lower case to be found.
    if (!by_id_.emplace(adapters_[i].platform_id, i).second) {
      throw InvalidArgument(QStringLiteral("Live platform IDs must be unique"));
    }
  }
}

const LivePlatformAdapter& LivePlatformRegistry::get(const QString& platform_id) const {
  const auto it = by_id_.find(case_fold(platform_id.trimmed()));
  if (it == by_id_.end()) throw NotFound(QStringLiteral("Unknown live platform: ") + platform_id);
  // The reference points into the registry and is valid only as long as the registry exists.
  return adapters_[it->second];
}

const LivePlatformAdapter* LivePlatformRegistry::detect(const QString& value) const {
  // Adapters are tried in the order they were registered, so the first would win if two listed the
  // same host. The pointer belongs to the registry; null means that no platform matched.
  for (const LivePlatformAdapter& adapter : adapters_) {
    if (adapter.matches(value)) return &adapter;
  }
  return nullptr;
}

std::pair<const LivePlatformAdapter*, QString> LivePlatformRegistry::normalize(const QString& value) const {
  // Separates two failures: an unknown host or malformed link gets the general message here, while
  // a known host with an unsuitable path gets the platform's own message from normalize_url.
  const LivePlatformAdapter* adapter = detect(value);
  if (!adapter) throw InvalidArgument(QStringLiteral("URL is not a recognised live-streaming platform"));
  return {adapter, adapter->normalize_url(value)};
}

const LivePlatformRegistry& live_platforms() {
  // Built once, on the first call, and kept until the program ends, so adapter pointers and
  // references from it can be held by callers. Initialising a local static is thread-safe in C++.
  static const LivePlatformRegistry registry({
      make_adapter(live_platform_id::TWITCH, QStringLiteral("Twitch"), {TWITCH_DOMAIN},
                   recordable(live_backend::STREAMLINK, live_backend::YT_DLP), {QStringLiteral("channel is offline")}),
      make_adapter(live_platform_id::YOUTUBE, QStringLiteral("YouTube Live"),
                   {YOUTUBE_SHORT_DOMAIN, YOUTUBE_DOMAIN, QStringLiteral("music.") + YOUTUBE_DOMAIN,
                    QStringLiteral("m.") + YOUTUBE_DOMAIN},
                   recordable(live_backend::YT_DLP, live_backend::STREAMLINK),
                   {QStringLiteral("this channel is not currently live"), QStringLiteral("no live streams")}),
      make_adapter(live_platform_id::TIKTOK, QStringLiteral("TikTok Live"),
                   {TIKTOK_DOMAIN, QStringLiteral("m.") + TIKTOK_DOMAIN},
                   recordable(live_backend::STREAMLINK, live_backend::YT_DLP),
                   {QStringLiteral("the user is not live")}),
      make_adapter(live_platform_id::KICK, QStringLiteral("Kick"), {KICK_DOMAIN},
                   recordable(live_backend::YT_DLP, live_backend::STREAMLINK), {QStringLiteral("channel is not live")}),
      make_adapter(live_platform_id::FACEBOOK, QStringLiteral("Facebook Live"),
                   {FACEBOOK_SHORT_VIDEO_DOMAIN, QStringLiteral("m.") + FACEBOOK_DOMAIN, FACEBOOK_DOMAIN},
                   recognised_only(QStringLiteral("Public page-to-live discovery is not reliably supported.")), {}),
      make_adapter(
          live_platform_id::INSTAGRAM, QStringLiteral("Instagram Live"), {INSTAGRAM_DOMAIN},
          recognised_only(QStringLiteral("The current download engine has no reliable Instagram Live extractor.")), {}),
  });
  return registry;
}

const LivePlatformAdapter* detect_live_platform(const QString& value) {
  return live_platforms().detect(value);
}

QString channel_key_from_url(const QString& platform_id, const QString& canonical_url) {
  const LivePlatformAdapter& adapter = live_platforms().get(platform_id);
  // Normalising again lets callers pass any accepted spelling and makes a link of another platform
  // throw. It also ensures that the paths of the channel platforms below have a first segment.
  const QString canonical = adapter.normalize_url(canonical_url);
  const UrlParts parts = split_url(canonical);
  const QStringList segments = segments_of(parts.path);
  if (adapter.platform_id == live_platform_id::YOUTUBE) {
    // A video link is keyed by its bare ID, without a path word in front, unlike "channel/..." or
    // "@name".
    if (parts.path == QStringLiteral("/watch")) {
      for (const auto& [name, value] : parse_query_pairs(parts.query)) {
        if (name == QStringLiteral("v")) return value;
      }
    }
    QStringList base = segments;
    // Only the last "live" goes: "/channel/AbC/live" gives "channel/AbC", and "/user/live/live"
    // still gives "user/live".
    if (!base.isEmpty() && base.last() == QStringLiteral("live")) base.removeLast();
    return base.join(u'/');
  }
  // Drops the "@", so "/@name/live" gives "name".
  if (adapter.platform_id == live_platform_id::TIKTOK) return case_fold(segments.first().mid(1));
  if (adapter.platform_id == live_platform_id::TWITCH || adapter.platform_id == live_platform_id::KICK) {
    return case_fold(segments.first());
  }
  // Platforms without a channel rule use the whole canonical link as their key.
  return canonical;
}

QString channel_identity(const QString& platform_id, const QString& channel_key) {
  const QString platform = case_fold(platform_id.trimmed());
  // The platform is part of the identity, so the same name on Twitch and Kick stays two channels.
  // Outside YouTube the whole key is folded.
  if (platform != live_platform_id::YOUTUBE) return platform + u':' + case_fold(channel_key);
  static const QSet<QString> path_words{QStringLiteral("channel"), QStringLiteral("c"), QStringLiteral("user")};
  QStringList segments = channel_key.split(u'/');
  for (QString& segment : segments) {
    // Handles and path words ignore case, but other segments may be case-sensitive IDs and stay as
    // they are: "Channel/AbC" becomes "channel/AbC", and "@Name" becomes "@name". A bare video ID
    // is likewise left alone.
    if (segment.startsWith(u'@') || path_words.contains(case_fold(segment))) segment = case_fold(segment);
  }
  return platform + u':' + segments.join(u'/');
}

QString channel_identity_of_url(const QString& platform_id, const QString& url) {
  // Throws as channel_key_from_url does, for an unknown platform or a link that the platform does
  // not accept.
  return channel_identity(platform_id, channel_key_from_url(platform_id, url));
}

}  // namespace velmora
