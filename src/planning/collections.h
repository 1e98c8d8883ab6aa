#pragma once

#include <QJsonArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace velmora {

enum class CollectionStatus { ready, quarantine };
QString to_text(CollectionStatus status);

struct CollectionItem {
  // A ready item's own watch link; a quarantined item's collection link.
  QString source_url;
  std::optional<QString> video_id;
  std::optional<QString> title;
  std::optional<QString> channel;
  int index = 0;  // 1-based position in the listing
  CollectionStatus status = CollectionStatus::ready;
  std::optional<QString> reason;  // quarantined items only

  bool operator==(const CollectionItem&) const = default;
};

struct ExpansionResult {
  QString source_url;
  std::optional<QString> title;
  std::vector<CollectionItem> items;
  bool truncated = false;

  std::vector<CollectionItem> ready_items() const;
  std::vector<CollectionItem> quarantined_items() const;
};

// Whether `value` names a YouTube playlist or channel. Never throws.
bool is_youtube_collection_url(const QString& value);

// Lists a collection's entries (one metadata map each, in order) or throws.
using CollectionRunner = std::function<QJsonArray(const QString& collection_link)>;

// Adapts any object with `inspect_collection(link)`; it must outlive the runner.
template <typename T>
requires requires(T& object, const QString& link) {
  object.inspect_collection(link);
}
CollectionRunner inspect_collection_runner(T& object) {
  return [&object](const QString& link) { return QJsonArray(object.inspect_collection(link)); };
}

// Replaces a playlist or channel link by its individual public videos.
class YouTubeCollectionExpander {
 public:
  static constexpr int MAX_ITEMS = 1000;

  explicit YouTubeCollectionExpander(CollectionRunner runner);

  // Throws InvalidArgument for a link that is not a collection or a limit
  // outside 1 to 1000 (before asking the runner); runner failures pass through.
  ExpansionResult expand(const QString& collection_link, int max_items = MAX_ITEMS) const;

 private:
  CollectionRunner runner_;
};

}  // namespace velmora
