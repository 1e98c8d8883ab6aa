/*
 * Turns a playlist or channel link into one item per listed entry, each either ready to download
 * or quarantined with a reason. The link is checked first, then the injected runner fetches the
 * metadata, and the entries are judged in listing order without further requests. A bad entry is
 * kept as a quarantined item instead of failing the whole expansion, while a bad argument or a
 * runner failure ends the call. The two filter methods on the result copy out one status each and
 * keep the listing order.
 */
#include "planning/collections.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>

#include "base/errors.h"
#include "base/site_domains.h"
#include "base/text.h"
#include "planning/importer.h"

namespace velmora {

namespace {

// Missing keys, values that are not strings and blank text all come back as nullopt, which lets
// the caller fall back from one key to the next.
std::optional<QString> text_field(const QJsonObject& map, const QString& key) {
  const QJsonValue value = map.value(key);
  if (!value.isString()) return std::nullopt;
  const QString text = value.toString().trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

}  // namespace

QString to_text(CollectionStatus status) {
  return status == CollectionStatus::ready ? QStringLiteral("ready") : QStringLiteral("quarantine");
}

std::vector<CollectionItem> ExpansionResult::ready_items() const {
  std::vector<CollectionItem> out;
  for (const CollectionItem& item : items)
    if (item.status == CollectionStatus::ready) out.push_back(item);
  return out;
}

std::vector<CollectionItem> ExpansionResult::quarantined_items() const {
  std::vector<CollectionItem> out;
  for (const CollectionItem& item : items)
    if (item.status == CollectionStatus::quarantine) out.push_back(item);
  return out;
}

// Only the first path segment decides for channels, so "/@name/videos" is accepted. A "/playlist"
// path with a blank list parameter falls through to the segment test and is rejected there.
bool is_youtube_collection_url(const QString& value) {
  const QUrl url(value.trimmed());
  if (!url.isValid()) return false;
  QString host = case_fold(url.host());
  if (host.startsWith(QLatin1String("www."))) host = host.mid(4);
  if (host != YOUTUBE_DOMAIN && host != YOUTUBE_MUSIC_DOMAIN && host != YOUTUBE_MOBILE_DOMAIN) return false;
  const QString path = url.path();
  if (path == QLatin1String("/playlist")) {
    const QUrlQuery query(url);
    if (!query.queryItemValue(QStringLiteral("list"), QUrl::FullyDecoded).trimmed().isEmpty()) return true;
  }
  const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
  if (segments.isEmpty()) return false;
  const QString& first = segments.front();
  return first.startsWith(u'@') || first == QLatin1String("user") || first == QLatin1String("c") ||
         first == QLatin1String("channel");
}

// An empty std::function is refused here, otherwise the failure would only show up when expand
// calls it.
YouTubeCollectionExpander::YouTubeCollectionExpander(CollectionRunner runner) : runner_(std::move(runner)) {
  if (!runner_) throw InvalidArgument(QStringLiteral("runner must implement inspect_collection(collection_link)"));
}

ExpansionResult YouTubeCollectionExpander::expand(const QString& collection_link, int max_items) const {
  if (!is_youtube_collection_url(collection_link))
    throw InvalidArgument(QStringLiteral("source_url must be a public YouTube playlist or channel URL"));
  if (max_items < 1 || max_items > MAX_ITEMS)
    throw InvalidArgument(QStringLiteral("max_items must be between 1 and 1000"));

  ExpansionResult result;
  result.source_url = collection_link.trimmed();
  const QJsonArray entries = runner_(result.source_url);
  QSet<QString> ready_ids;
  int index = 0;
  for (const QJsonValue& entry : entries) {
    ++index;
    // Quarantined items count towards the limit too. The test runs before an entry is added, so
    // truncated means that at least one more entry existed: with max_items 2, two entries leave it
    // false and a third sets it.
    if (static_cast<int>(result.items.size()) >= max_items) {
      result.truncated = true;
      break;
    }
    // Each item starts as quarantined with the collection link; only the last branch below makes
    // it ready and swaps in its own link.
    CollectionItem item;
    item.source_url = result.source_url;
    item.index = index;
    item.status = CollectionStatus::quarantine;
    if (!entry.isObject()) {
      item.reason = QStringLiteral("Ungültiger Playlist-Eintrag");
      result.items.push_back(std::move(item));
      continue;
    }
    const QJsonObject map = entry.toObject();
    if (!result.title) {
      result.title = text_field(map, QStringLiteral("playlist_title"));
      if (!result.title) result.title = text_field(map, QStringLiteral("playlist"));
    }
    item.video_id = text_field(map, QStringLiteral("id"));
    item.title = text_field(map, QStringLiteral("title"));
    item.channel = text_field(map, QStringLiteral("channel"));
    if (!item.channel) item.channel = text_field(map, QStringLiteral("uploader"));
    const std::optional<QString> availability = text_field(map, QStringLiteral("availability"));

    // A missing availability does not block an entry; only a stated value other than public or
    // unlisted does.
    if (availability && case_fold(*availability) != QLatin1String("public") &&
        case_fold(*availability) != QLatin1String("unlisted")) {
      item.reason = QStringLiteral("Nicht öffentlich verfügbar: ") + *availability;
    } else if (!item.video_id || !is_video_id(*item.video_id)) {
      item.reason = QStringLiteral("Video-ID fehlt oder ist ungültig");
    } else if (ready_ids.contains(*item.video_id)) {
      item.reason = QStringLiteral("Doppelt innerhalb dieser Sammlung");
    } else {
      // Only accepted ids are remembered, so an entry refused for its availability does not turn a
      // later usable one with the same id into a duplicate.
      ready_ids.insert(*item.video_id);
      item.status = CollectionStatus::ready;
      item.source_url = QStringLiteral("https://www.%1/watch?v=%2").arg(YOUTUBE_DOMAIN, *item.video_id);
    }
    result.items.push_back(std::move(item));
  }
  return result;
}

}  // namespace velmora
