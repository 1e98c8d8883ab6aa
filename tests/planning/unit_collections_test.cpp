/*
 * Checks how links are recognised as YouTube collections and how the raw entries of one collection
 * become numbered items, ready or quarantined. The expander gets its entries from a runner passed
 * to its constructor, so a fixed JSON array replaces the lookup and a counter can show whether the
 * runner was called. A result holds one item per raw entry up to the limit, in input order, and a
 * quarantined item points back at the collection link instead of a video.
 */
#include <gtest/gtest.h>

#include <QJsonObject>

#include "base/errors.h"
#include "planning/collections.h"
#include "support.h"

namespace velmora {
namespace {

// A collection link needs both a known host and a fitting path. A watch link stays a single video
// even with a list parameter, and a playlist path counts only when its list value is not empty.
// Blanks around the link and capitals in the host do not matter.
TEST(CollectionLinks, Recognition) {
  const std::vector<std::pair<QString, bool>> cases = {
      {"https://www.youtube.com/playlist?list=PL123", true},
      {"  https://YouTube.com/playlist?list=PL123&si=x  ", true},
      {"https://music.youtube.com/playlist?list=OLAK5uy", true},
      {"https://m.youtube.com/@somechannel", true},
      {"https://www.youtube.com/@somechannel/videos", true},
      {"https://www.youtube.com/channel/UCabc", true},
      {"https://www.youtube.com/user/someone", true},
      {"https://www.youtube.com/c/Someone/videos", true},
      {"https://www.youtube.com/playlist", false},
      {"https://www.youtube.com/playlist?list=", false},
      {"https://www.youtube.com/watch?v=abcDEF12345&list=PL123", false},
      {"https://www.youtube.com/shorts/abcDEF12345", false},
      {"https://youtu.be/abcDEF12345?list=PL123", false},
      {"https://gaming.youtube.com/@somechannel", false},
      {"https://example.org/@somechannel", false},
      {"https://www.youtube.com/", false},
      {"https://www.youtube.com/playlists", false},
      {"http://[broken/playlist?list=x", false},
      {"", false},
      {"Artist - Title", false},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(is_youtube_collection_url(link), expected) << link.toStdString();
}

// The id goes in last, so it replaces an "id" that extra may already hold.
QJsonObject entry(const QString& id, QJsonObject extra = {}) {
  extra.insert(QStringLiteral("id"), id);
  return extra;
}

// The runner ignores the link it is asked for. It holds its own copy of the entries but only a
// pointer to the counter, so the counter must outlive the runner.
CollectionRunner listing(const QJsonArray& entries, int* calls = nullptr) {
  return [entries, calls](const QString&) {
    if (calls) ++*calls;
    return entries;
  };
}

const QString PLAYLIST = QStringLiteral("https://www.youtube.com/playlist?list=PL123");

TEST(CollectionExpander, EntriesBecomeReadyOrQuarantined) {
  // The position in this array is the index the items must carry, starting at 1. The first
  // playlist_title wins: "Meine Liste" from entry 1 stays although entry 4 says "Other".
  const QJsonArray entries{
      entry("abcDEF12345", {{"title", " Erstes "}, {"channel", "Kanal"}, {"playlist_title", "Meine Liste"}}),
      QJsonValue(42),
      entry("private1234", {{"availability", "needs_auth"}}),
      entry("unlisted123", {{"availability", "UnListed"}, {"uploader", "Hochlader"}, {"playlist_title", "Other"}}),
      entry("abc12"),
      QJsonObject{{"title", "no id"}, {"availability", "private"}},
      QJsonObject{{"title", "no id at all"}},
      entry("abcDEF12345", {{"title", "again"}}),
      entry("bad id with blanks"),
      entry("publicvideo", {{"availability", "public"}}),
  };
  const ExpansionResult result = YouTubeCollectionExpander(listing(entries)).expand(PLAYLIST);
  EXPECT_EQ(result.source_url, PLAYLIST);
  EXPECT_EQ(result.title, QStringLiteral("Meine Liste"));
  EXPECT_FALSE(result.truncated);
  // Stops the test on a wrong count, because the loop and the checks below index straight into
  // items.
  ASSERT_EQ(result.items.size(), 10u);

  // Availability is compared without regard to case, so "UnListed" is ready, and an entry without
  // the field passes too. It is judged before the id: entry 6 has neither an id nor public access
  // and gets the availability reason. Entry 8 repeats the id of entry 1, so the first one stays
  // ready and only the repeat is quarantined.
  const std::vector<std::tuple<int, CollectionStatus, QString, std::optional<QString>>> expected = {
      {1, CollectionStatus::ready, "https://www.youtube.com/watch?v=abcDEF12345", std::nullopt},
      {2, CollectionStatus::quarantine, PLAYLIST, QStringLiteral("Ungültiger Playlist-Eintrag")},
      {3, CollectionStatus::quarantine, PLAYLIST, QStringLiteral("Nicht öffentlich verfügbar: needs_auth")},
      {4, CollectionStatus::ready, "https://www.youtube.com/watch?v=unlisted123", std::nullopt},
      {5, CollectionStatus::quarantine, PLAYLIST, QStringLiteral("Video-ID fehlt oder ist ungültig")},
      {6, CollectionStatus::quarantine, PLAYLIST, QStringLiteral("Nicht öffentlich verfügbar: private")},
      {7, CollectionStatus::quarantine, PLAYLIST, QStringLiteral("Video-ID fehlt oder ist ungültig")},
      {8, CollectionStatus::quarantine, PLAYLIST, QStringLiteral("Doppelt innerhalb dieser Sammlung")},
      {9, CollectionStatus::quarantine, PLAYLIST, QStringLiteral("Video-ID fehlt oder ist ungültig")},
      {10, CollectionStatus::ready, "https://www.youtube.com/watch?v=publicvideo", std::nullopt},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [index, status, url, reason] = expected[i];
    EXPECT_EQ(result.items[i].index, index);
    EXPECT_EQ(result.items[i].status, status) << index;
    EXPECT_EQ(result.items[i].source_url, url) << index;
    EXPECT_EQ(result.items[i].reason, reason) << index;
  }
  // The blanks around " Erstes " are trimmed away.
  EXPECT_EQ(result.items[0].title, QStringLiteral("Erstes"));
  EXPECT_EQ(result.items[0].channel, QStringLiteral("Kanal"));
  // Entry 4 has no channel, so its uploader fills the field.
  EXPECT_EQ(result.items[3].channel, QStringLiteral("Hochlader"));
  // Quarantined items keep what could be read from them, here the id and below the title of the
  // duplicate.
  EXPECT_EQ(result.items[2].video_id, QStringLiteral("private1234"));
  EXPECT_EQ(result.items[7].title, QStringLiteral("again"));
  EXPECT_EQ(result.ready_items().size(), 3u);
  EXPECT_EQ(result.quarantined_items().size(), 7u);
  // Filtering does not renumber: the first quarantined item still carries index 2, its place in
  // the collection.
  EXPECT_EQ(result.quarantined_items().front().index, 2);
}

TEST(CollectionExpander, TitleFallsBackToPlaylistField) {
  // A title of blanks counts as missing, so the search goes on to the second entry and its
  // playlist field.
  const QJsonArray entries{entry("aaaaaa1", {{"playlist_title", "  "}}), entry("aaaaaa2", {{"playlist", "Uploads"}})};
  EXPECT_EQ(YouTubeCollectionExpander(listing(entries)).expand(PLAYLIST).title, QStringLiteral("Uploads"));
  // With no usable title field the title stays unset rather than becoming an empty string.
  EXPECT_EQ(YouTubeCollectionExpander(listing({entry("aaaaaa1")})).expand(PLAYLIST).title, std::nullopt);
}

TEST(CollectionExpander, LimitAndTruncation) {
  QJsonArray many;
  // Zero-padding gives distinct ids of eleven characters, video000000 to video001000, so neither
  // the id check nor the duplicate check plays a part here.
  for (int i = 0; i < 1001; ++i) many.append(entry(QStringLiteral("video%1").arg(i, 6, 10, QLatin1Char('0'))));
  QJsonArray exactly = many;
  exactly.removeLast();
  // Truncated means that entries were left over, not that the limit was reached: 1000 entries at
  // limit 1000 are complete, 1001 are not. The last case shows that unusable entries use up the
  // limit as well, since three bare numbers at limit 2 give two items and a truncated result.
  const std::vector<std::tuple<QJsonArray, int, size_t, bool>> cases = {
      {many, 1000, 1000, true},
      {exactly, 1000, 1000, false},
      {many, 1, 1, true},
      {QJsonArray{QJsonValue(1), QJsonValue(2), QJsonValue(3)}, 2, 2, true},
  };
  for (const auto& [entries, limit, count, truncated] : cases) {
    const ExpansionResult result = YouTubeCollectionExpander(listing(entries)).expand(PLAYLIST, limit);
    EXPECT_EQ(result.items.size(), count) << limit;
    EXPECT_EQ(result.truncated, truncated) << limit;
  }
}

TEST(CollectionExpander, InvalidArgumentsFailBeforeTheRunnerIsAsked) {
  int calls = 0;
  const YouTubeCollectionExpander expander(listing({entry("abcDEF12345")}, &calls));
  // The limits 0 and 1001 lie just outside the accepted range on either side. The link cases use a
  // valid limit and the limit cases a valid link, so only one argument can cause the message.
  const std::vector<std::tuple<QString, int, QString>> cases = {
      {"https://www.youtube.com/watch?v=abcDEF12345", 10,
       "source_url must be a public YouTube playlist or channel URL"},
      {"https://youtu.be/abcDEF12345", 10, "source_url must be a public YouTube playlist or channel URL"},
      {PLAYLIST, 0, "max_items must be between 1 and 1000"},
      {PLAYLIST, 1001, "max_items must be between 1 and 1000"},
  };
  for (const auto& [link, limit, message] : cases) {
    try {
      expander.expand(link, limit);
      // Reached only when expand did not throw. It records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << message.toStdString();
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
  // The counter is shared by the four cases, so zero here means that no refused call reached the
  // runner.
  EXPECT_EQ(calls, 0);
}

TEST(CollectionExpander, RunnerFailuresReachTheCaller) {
  // The return type must be spelled out: a lambda that only throws would be deduced as returning
  // void.
  const YouTubeCollectionExpander expander([](const QString&) -> QJsonArray { throw NotFound("gone"); });
  // The runner's own exception type comes through, so a caller can still tell a missing collection
  // from other failures.
  EXPECT_THROW(expander.expand(PLAYLIST), NotFound);
}

}  // namespace
}  // namespace velmora
