#include <gtest/gtest.h>

#include <QJsonDocument>

#include "base/errors.h"
#include "live/live_platforms.h"

namespace velmora {
namespace {

const LivePlatformRegistry& registry() {
  return live_platforms();
}

struct LinkCase {
  QString input;
  QString platform;
  QString canonical;
  QString key;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.input.toStdString();
}

class LiveLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LiveLinks, NormaliseToOneCanonicalLinkAndKey) {
  const LinkCase& c = GetParam();
  const auto [adapter, canonical] = registry().normalize(c.input);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->platform_id, c.platform);
  EXPECT_EQ(canonical, c.canonical);
  EXPECT_EQ(detect_live_platform(c.input), adapter);
  EXPECT_EQ(channel_key_from_url(c.platform, canonical), c.key);
  // The canonical link is a fixed point and carries the same key.
  EXPECT_EQ(adapter->normalize_url(canonical), canonical);
  EXPECT_EQ(channel_key_from_url(c.platform, c.input), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, LiveLinks,
    ::testing::Values(
        LinkCase{"https://www.twitch.tv/Some_Streamer?ref=x#chat", "twitch", "https://www.twitch.tv/some_streamer",
                 "some_streamer"},
        LinkCase{"  http://TWITCH.tv/Some_Streamer/  ", "twitch", "https://www.twitch.tv/some_streamer",
                 "some_streamer"},
        LinkCase{"https://twitch.tv:443/a.b-c", "twitch", "https://www.twitch.tv/a.b-c", "a.b-c"},
        LinkCase{"http://www.kick.com:80/TrainWreck", "kick", "https://kick.com/trainwreck", "trainwreck"},
        LinkCase{"https://www.tiktok.com/@User.Name", "tiktok", "https://www.tiktok.com/@user.name/live", "user.name"},
        LinkCase{"https://m.tiktok.com/@User.Name/LIVE?lang=de", "tiktok", "https://www.tiktok.com/@user.name/live",
                 "user.name"},
        LinkCase{"https://youtu.be/abcDEF12345?t=3", "youtube", "https://www.youtube.com/watch?v=abcDEF12345",
                 "abcDEF12345"},
        LinkCase{"https://m.youtube.com/watch/extra?feature=x&v=abcDEF12345&v=zzzzzzzz", "youtube",
                 "https://www.youtube.com/watch?v=abcDEF12345", "abcDEF12345"},
        LinkCase{"https://www.youtube.com/@Handle", "youtube", "https://www.youtube.com/@Handle/live", "@Handle"},
        LinkCase{"https://youtube.com/@Handle/Live", "youtube", "https://www.youtube.com/@Handle/live", "@Handle"},
        LinkCase{"https://music.youtube.com/channel/UCaBc_1-2/live", "youtube",
                 "https://www.youtube.com/channel/UCaBc_1-2/live", "channel/UCaBc_1-2"},
        LinkCase{"https://www.youtube.com/c/Name", "youtube", "https://www.youtube.com/c/Name/live", "c/Name"},
        LinkCase{"https://www.facebook.com/SomePage/live?x=1#y", "facebook", "https://facebook.com/SomePage/live",
                 "https://facebook.com/SomePage/live"},
        LinkCase{"https://fb.watch/aBc", "facebook", "https://fb.watch/aBc", "https://fb.watch/aBc"},
        LinkCase{"https://www.instagram.com", "instagram", "https://instagram.com/", "https://instagram.com/"}));

struct RefusalCase {
  QString platform;  // empty: the registry as a whole
  QString input;
  QString message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.input.toStdString();
}

class LiveLinkRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LiveLinkRefusals, NameTheReason) {
  const RefusalCase& c = GetParam();
  try {
    if (c.platform.isEmpty()) {
      registry().normalize(c.input);
    } else {
      registry().get(c.platform).normalize_url(c.input);
    }
    ADD_FAILURE() << "accepted";
  } catch (const InvalidArgument& error) {
    EXPECT_EQ(error.message(), c.message);
  }
  if (!c.platform.isEmpty() &&
      (c.message.startsWith(QStringLiteral("Enter")) || c.message.startsWith(QStringLiteral("Live URLs")))) {
    EXPECT_FALSE(registry().get(c.platform).matches(c.input));
  }
}

const QString INVALID = QStringLiteral("Enter a valid public live URL");
const QString SCHEME = QStringLiteral("Live URLs must start with http:// or https://");
const QString PRIVATE = QStringLiteral("Live URLs must not contain credentials or a custom port");
const QString YT_SHAPE = QStringLiteral("URL must point to a YouTube channel, handle or live video");

INSTANTIATE_TEST_SUITE_P(
    Platforms, LiveLinkRefusals,
    ::testing::Values(
        RefusalCase{"twitch", "   ", INVALID}, RefusalCase{"twitch", "https://twitch.tv/a\nb", INVALID},
        RefusalCase{"twitch", "https://twitch.tv:abc/a", INVALID},
        RefusalCase{"twitch", "https://twitch.tv:70000/a", INVALID}, RefusalCase{"twitch", "https://[::1/a", INVALID},
        RefusalCase{"twitch", "ftp://twitch.tv/a", SCHEME}, RefusalCase{"twitch", "twitch.tv/a", SCHEME},
        RefusalCase{"twitch", "https:///a", SCHEME}, RefusalCase{"twitch", "https://twitch.tv:8080/a", PRIVATE},
        RefusalCase{"twitch", "https://user:secret@twitch.tv/a", PRIVATE},
        RefusalCase{"twitch", "https://kick.com/a", "URL does not belong to Twitch"},
        RefusalCase{"twitch", "https://clips.twitch.tv/a", "URL does not belong to Twitch"},
        RefusalCase{"twitch", "https://www.twitch.tv/Videos", "URL must point directly to a Twitch streamer channel"},
        RefusalCase{"twitch", "https://www.twitch.tv/a/videos", "URL must point directly to a Twitch streamer channel"},
        RefusalCase{"twitch", "https://www.twitch.tv/", "URL must point directly to a Twitch streamer channel"},
        RefusalCase{"twitch", "https://www.twitch.tv/bad%20name",
                    "URL must point directly to a valid Twitch streamer channel"},
        RefusalCase{"kick", "https://kick.com/categories", "URL must point directly to a Kick streamer channel"},
        RefusalCase{"kick", "https://kick.com/b@d", "URL must point directly to a valid Kick streamer channel"},
        RefusalCase{"tiktok", "https://www.tiktok.com/user",
                    "URL must point to a TikTok streamer profile or its /live page"},
        RefusalCase{"tiktok", "https://www.tiktok.com/@a/video/1",
                    "URL must point to a TikTok streamer profile or its /live page"},
        RefusalCase{"tiktok", "https://www.tiktok.com/@", "TikTok streamer handle is invalid"},
        RefusalCase{"youtube", "https://youtu.be/abcde", "YouTube short URL does not contain a valid video ID"},
        RefusalCase{"youtube", "https://youtu.be/abcDEF12345/x", "YouTube short URL does not contain a valid video ID"},
        RefusalCase{"youtube", "https://www.youtube.com/watch", "YouTube URL does not contain a valid video ID"},
        RefusalCase{"youtube", "https://www.youtube.com/watch?v=abcde",
                    "YouTube URL does not contain a valid video ID"},
        RefusalCase{"youtube", "https://www.youtube.com/", YT_SHAPE},
        RefusalCase{"youtube", "https://www.youtube.com/@Handle/videos", YT_SHAPE},
        RefusalCase{"youtube", "https://www.youtube.com/channel/UC1/videos", YT_SHAPE},
        RefusalCase{"youtube", "https://www.youtube.com/playlist?list=PL1", YT_SHAPE},
        RefusalCase{"youtube", "https://www.youtube.com/channel/UC$1", "YouTube channel URL is invalid"},
        RefusalCase{"", "https://vimeo.com/123", "URL is not a recognised live-streaming platform"},
        RefusalCase{"", "https://www.twitch.tv/videos", "URL must point directly to a Twitch streamer channel"}));

// Two stored keys are one streamer when only the letter case of a YouTube
// handle or fixed path word differs; YouTube channel ids keep their case.
TEST(LiveChannelIdentity, FoldsHandlesAndPathWordsOnly) {
  struct Case {
    const char* platform;
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"youtube", "@MixedCase", "@mixedcase", true},
      {"youtube", "Channel/UCabcDEF", "channel/UCabcDEF", true},
      {"youtube", "channel/UCabcDEF", "channel/UCABCdef", false},
      {"youtube", "@one", "@two", false},
      {"twitch", "Alpha", "alpha", true},
      {"kick", "alpha", "alpha", true},
      {"twitch", "alpha", "alpha2", false},
  };
  for (const Case& c : cases) {
    const bool same = channel_identity(QString::fromLatin1(c.platform), QString::fromLatin1(c.a)) ==
                      channel_identity(QString::fromLatin1(c.platform), QString::fromLatin1(c.b));
    EXPECT_EQ(same, c.same) << c.platform << " " << c.a << " / " << c.b;
  }
  EXPECT_NE(channel_identity(QStringLiteral("twitch"), QStringLiteral("alpha")),
            channel_identity(QStringLiteral("kick"), QStringLiteral("alpha")));
}

// Links, not keys: what the follow dialogs and the controller compare.
TEST(LiveChannelIdentity, OfLinksMatchesTheSameStreamerWhateverTheLinkForm) {
  struct Case {
    const char* platform;
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"youtube", "https://www.youtube.com/@Handle", "https://youtube.com/@handle/live", true},
      {"youtube", "https://www.youtube.com/Channel/UCabcDEF", "https://www.youtube.com/channel/UCabcDEF/live", true},
      {"youtube", "https://www.youtube.com/channel/UCabcDEF", "https://www.youtube.com/channel/UCABCdef", false},
      {"twitch", "https://www.twitch.tv/Alpha", "https://twitch.tv/alpha", true},
      {"kick", "https://kick.com/gamma", "https://kick.com/gamma2", false},
  };
  for (const Case& c : cases) {
    const QString platform = QString::fromLatin1(c.platform);
    const bool same = channel_identity_of_url(platform, QString::fromLatin1(c.a)) ==
                      channel_identity_of_url(platform, QString::fromLatin1(c.b));
    EXPECT_EQ(same, c.same) << c.platform << " " << c.a << " / " << c.b;
  }
  EXPECT_THROW(channel_identity_of_url(QStringLiteral("twitch"), QStringLiteral("https://kick.com/gamma")), Error);
}

TEST(LivePlatformRegistry, TableOrderLookupAndCapabilities) {
  QStringList ids;
  for (const LivePlatformAdapter& adapter : registry().all()) ids << adapter.platform_id;
  EXPECT_EQ(ids, (QStringList{"twitch", "youtube", "tiktok", "kick", "facebook", "instagram"}));
  EXPECT_EQ(registry().get(QStringLiteral("  YouTube ")).display_name, "YouTube Live");
  try {
    registry().get(QStringLiteral("Vimeo "));
    ADD_FAILURE();
  } catch (const NotFound& error) {
    EXPECT_EQ(error.message(), "Unknown live platform: Vimeo ");
  }
  EXPECT_THROW(channel_key_from_url(QStringLiteral("vimeo"), QStringLiteral("https://vimeo.com/1")), NotFound);
  EXPECT_THROW(channel_key_from_url(QStringLiteral("twitch"), QStringLiteral("https://kick.com/a")), InvalidArgument);
  try {
    LivePlatformRegistry duplicate({registry().get("kick"), registry().get("kick")});
    ADD_FAILURE();
  } catch (const InvalidArgument& error) {
    EXPECT_EQ(error.message(), "Live platform IDs must be unique");
  }

  for (const QString& id : {QStringLiteral("facebook"), QStringLiteral("instagram")}) {
    const LivePlatformAdapter& adapter = registry().get(id);
    EXPECT_FALSE(adapter.capabilities.follow);
    EXPECT_FALSE(adapter.capabilities.one_shot);
    EXPECT_FALSE(adapter.capabilities.available);
  }
  for (const QString& id :
       {QStringLiteral("twitch"), QStringLiteral("youtube"), QStringLiteral("tiktok"), QStringLiteral("kick")}) {
    const LivePlatformCapabilities& caps = registry().get(id).capabilities;
    EXPECT_TRUE(caps.follow && caps.one_shot && caps.public_probe && caps.available) << id.toStdString();
  }
  // Only listed subdomains belong to a platform.
  EXPECT_EQ(detect_live_platform(QStringLiteral("https://gaming.youtube.com/@x")), nullptr);
  EXPECT_EQ(detect_live_platform(QStringLiteral("not a link")), nullptr);
}

TEST(LivePlatformProbe, CommandIsMetadataOnlyAndRefusedForRecognisedOnly) {
  const QStringList command = registry().get("youtube").build_yt_dlp_probe_command(
      QStringLiteral("/opt/yt-dlp"), QStringLiteral("https://youtu.be/abcDEF12345"));
  EXPECT_EQ(command, (QStringList{"/opt/yt-dlp", "--ignore-config", "--no-cache-dir", "--no-playlist",
                                  "--skip-download", "--dump-single-json", "--ignore-no-formats-error",
                                  "https://www.youtube.com/watch?v=abcDEF12345"}));
  EXPECT_THROW(registry().get("twitch").build_yt_dlp_probe_command("yt-dlp", "https://twitch.tv/videos"),
               InvalidArgument);
  struct Case {
    QString id;
    QString message;
  };
  for (const Case& c :
       {Case{"facebook", "Facebook Live: Public page-to-live discovery is not reliably supported."},
        Case{"instagram", "Instagram Live: The current download engine has no reliable Instagram Live extractor."}}) {
    try {
      registry().get(c.id).build_yt_dlp_probe_command("yt-dlp", "https://www." + c.id + ".com/x");
      ADD_FAILURE();
    } catch (const LivePlatformNotSupported& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  LivePlatformAdapter no_probe = registry().get("kick");
  no_probe.capabilities.public_probe = false;
  try {
    no_probe.build_yt_dlp_probe_command("yt-dlp", "https://kick.com/a");
    ADD_FAILURE();
  } catch (const LivePlatformNotSupported& error) {
    EXPECT_EQ(error.message(), "Kick: public live probing is unavailable");
  }
}

struct LiveProbeCase {
  const char* name;
  QString platform;
  QString metadata;  // JSON object text, or empty for none
  QString stdout_text;
  QString stderr_text;
  int return_code;
  LiveProbeResult expected;
};

void PrintTo(const LiveProbeCase& c, std::ostream* os) {
  *os << c.name;
}

class LiveProbeClassification : public ::testing::TestWithParam<LiveProbeCase> {};

TEST_P(LiveProbeClassification, ReadsTheEngineAnswer) {
  const LiveProbeCase& c = GetParam();
  std::optional<QJsonObject> metadata;
  if (!c.metadata.isEmpty()) metadata = QJsonDocument::fromJson(c.metadata.toUtf8()).object();
  const LiveProbeResult result =
      registry().get(c.platform).classify_yt_dlp_probe(metadata, c.stdout_text, c.stderr_text, c.return_code);
  EXPECT_EQ(live_probe_status_text(result.status), live_probe_status_text(c.expected.status));
  EXPECT_EQ(result.stream_id, c.expected.stream_id);
  EXPECT_EQ(result.title, c.expected.title);
  EXPECT_EQ(result.channel_name, c.expected.channel_name);
  EXPECT_EQ(result.started_at, c.expected.started_at);
  EXPECT_EQ(result.diagnostic, c.expected.diagnostic);
  EXPECT_EQ(result.is_live(), c.expected.status == LiveProbeStatus::Live);
}

using S = LiveProbeStatus;
const std::optional<QString> NONE;

INSTANTIATE_TEST_SUITE_P(
    Probes, LiveProbeClassification,
    ::testing::Values(
        LiveProbeCase{
            "live_json_last_line_despite_exit_code", "twitch", "",
            "[twitch] x: Downloading\n{\"is_live\": true, \"id\": \" v123 \", \"title\": \"Hi\", \"channel\": "
            "\"\", \"uploader\": \"Up\", \"release_timestamp\": null, \"timestamp\": 5}\n",
            "WARNING: something", 1, LiveProbeResult{S::Live, "v123", "Hi", "Up", std::nullopt, NONE}},
        LiveProbeCase{"text_true_is_not_live", "youtube", "",
                      "{\"is_live\": \"true\", \"id\": \"abc\", \"timestamp\": 7}", "", 0,
                      LiveProbeResult{S::Offline, "abc", NONE, NONE, 7.0, NONE}},
        LiveProbeCase{"upcoming_with_text_time", "youtube", "",
                      "{\"live_status\": \"IS_UPCOMING\", \"release_timestamp\": \"1700000000.5\", \"creator\": \"C\"}",
                      "", 0, LiveProbeResult{S::Upcoming, NONE, NONE, "C", 1700000000.5, NONE}},
        LiveProbeCase{"live_status_text_and_boolean_time", "kick", "",
                      "{\"live_status\": \"is_live\", \"timestamp\": true}", "", 0,
                      LiveProbeResult{S::Live, NONE, NONE, NONE, std::nullopt, NONE}},
        LiveProbeCase{"skips_lines_that_are_not_objects", "twitch", "",
                      "{\"is_live\": true, \"id\": \"x\"}\nnot json\n[1, 2]\n\n", "", 1,
                      LiveProbeResult{S::Live, "x", NONE, NONE, std::nullopt, NONE}},
        LiveProbeCase{"given_metadata_wins", "twitch", "{\"live_status\": \"live\", \"id\": \"m\"}",
                      "{\"is_live\": false, \"id\": \"s\"}", "", 0,
                      LiveProbeResult{S::Live, "m", NONE, NONE, std::nullopt, NONE}},
        LiveProbeCase{"empty_metadata_falls_back_to_output", "twitch", "{}", "{\"id\": \"s\"}", "", 0,
                      LiveProbeResult{S::Offline, "s", NONE, NONE, std::nullopt, NONE}},
        LiveProbeCase{"auth_marker_beats_offline_marker", "twitch", "", "",
                      "ERROR: Channel is offline. LOGIN REQUIRED to watch", 1,
                      LiveProbeResult{S::AuthRequired, NONE, NONE, NONE, std::nullopt,
                                      "ERROR: Channel is offline. LOGIN REQUIRED to watch"}},
        LiveProbeCase{"common_offline_marker", "twitch", "", "",
                      "ERROR: [twitch:stream] someone: The channel is not currently live", 1,
                      LiveProbeResult{S::Offline, NONE, NONE, NONE, std::nullopt,
                                      "ERROR: [twitch:stream] someone: The channel is not currently live"}},
        LiveProbeCase{"platform_offline_marker", "kick", "", "", "ERROR: channel is not live", 1,
                      LiveProbeResult{S::Offline, NONE, NONE, NONE, std::nullopt, "ERROR: channel is not live"}},
        LiveProbeCase{"other_platform_marker_does_not_count", "twitch", "", "", "ERROR: channel is not live", 1,
                      LiveProbeResult{S::Error, NONE, NONE, NONE, std::nullopt, "ERROR: channel is not live"}},
        LiveProbeCase{"unavailable_marker", "youtube", "", "partial", "ERROR: [youtube] x: Private video", 1,
                      LiveProbeResult{S::Unavailable, NONE, NONE, NONE, std::nullopt,
                                      "ERROR: [youtube] x: Private video\npartial"}},
        LiveProbeCase{"no_marker_clean_exit", "tiktok", "", "  ", "", 0,
                      LiveProbeResult{S::Offline, NONE, NONE, NONE, std::nullopt, NONE}},
        LiveProbeCase{"no_marker_failed_exit", "tiktok", "", "", "", 2,
                      LiveProbeResult{S::Error, NONE, NONE, NONE, std::nullopt, NONE}},
        LiveProbeCase{"recognised_only_platform", "instagram", "", "{\"is_live\": true}", "", 0,
                      LiveProbeResult{S::Unavailable, NONE, NONE, NONE, std::nullopt,
                                      "The current download engine has no reliable Instagram Live extractor."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LivePlatformBackends, PreferredThenTableOrder) {
  struct Case {
    QString platform;
    QStringList installed;
    std::optional<QString> chosen;
  };
  const QStringList both = {"yt-dlp", "streamlink"};
  for (const Case& c : std::vector<Case>{{"twitch", both, "streamlink"},
                                         {"tiktok", both, "streamlink"},
                                         {"youtube", both, "yt-dlp"},
                                         {"kick", both, "yt-dlp"},
                                         {"twitch", {" YT-DLP "}, "yt-dlp"},
                                         {"tiktok", {"yt-dlp"}, "yt-dlp"},
                                         {"youtube", {"Streamlink"}, "streamlink"},
                                         {"kick", {}, std::nullopt},
                                         {"youtube", {"ffmpeg"}, std::nullopt},
                                         {"facebook", both, std::nullopt},
                                         {"instagram", both, std::nullopt}}) {
    EXPECT_EQ(registry().get(c.platform).capabilities.choose_backend(c.installed), c.chosen)
        << c.platform.toStdString() << " " << c.installed.join(',').toStdString();
  }
}

TEST(LivePlatformStatus, TextsRoundTrip) {
  for (const auto& [status, text] : std::vector<std::pair<S, QString>>{{S::Live, "live"},
                                                                       {S::Offline, "offline"},
                                                                       {S::Upcoming, "upcoming"},
                                                                       {S::AuthRequired, "auth_required"},
                                                                       {S::Unavailable, "unavailable"},
                                                                       {S::Error, "error"}}) {
    EXPECT_EQ(live_probe_status_text(status), text);
    EXPECT_EQ(live_probe_status_from_text(text), status);
  }
  EXPECT_FALSE(live_probe_status_from_text("LIVE"));
}

}  // namespace
}  // namespace velmora
