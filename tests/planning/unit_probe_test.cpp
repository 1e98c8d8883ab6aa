/*
 * Runs the info and collection probes against a scripted engine program and checks both ends: the
 * argument list a probe builds, and what it makes of the engine's answer, failure, delay or
 * absence. The requested address picks the scripted behaviour, so a test chooses its case by URL.
 * Tests that must see how the engine was started create a ProbeLog before the first inspect call;
 * it hands a log path to the child through the process environment and reads the recorded calls
 * back.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <atomic>
#include <thread>

#include "base/event_flag.h"
#include "engine/probe.h"
#include "planning/collections.h"
#include "support.h"

namespace velmora {
namespace {

const QString FAKE = test::fake_program(QStringLiteral("fake_yt_dlp_probe.py"));

// Collects the argument lists the fake engine was started with.
class ProbeLog {
 public:
  ProbeLog() { qputenv("FAKE_PROBE_LOG", dir_.file(QStringLiteral("calls.log")).toUtf8()); }
  // The variable belongs to the whole process, so it is removed before dir_ goes away; otherwise
  // later tests would hand their engine a path in a deleted directory. For the same reason only
  // one log can be active at a time.
  ~ProbeLog() { qunsetenv("FAKE_PROBE_LOG"); }
  // Reads the file anew on each call, so it can be polled while a probe is still running. Each
  // line holds one JSON array: ["a","b"] becomes the list a, b. A line that does not parse still
  // counts as a call, with no arguments.
  std::vector<QStringList> calls() const {
    std::vector<QStringList> out;
    for (const QString& line :
         test::read_text(dir_.file(QStringLiteral("calls.log"))).split(u'\n', Qt::SkipEmptyParts)) {
      QStringList args;
      for (const QJsonValue& v : QJsonDocument::fromJson(line.toUtf8()).array()) args << v.toString();
      out.push_back(args);
    }
    return out;
  }

 private:
  test::TempDir dir_;
};

// Keeps --ignore-config and all that follows, so options placed before it are not compared. If the
// flag is missing, indexOf gives -1 and mid returns the whole list, which then fails the
// comparison because it starts with the program.
QStringList tail_after_options(const QStringList& command) {
  return command.mid(command.indexOf("--ignore-config"));
}

// Cookies are passed only for YouTube hosts, and the setting is trimmed and compared without case,
// so " NONE " adds no flag. Text that is not a web link becomes a ytsearch1: query. The "--"
// before the source ends the options, which keeps "--exec rm -rf ~" a search text.
TEST(InfoProbe, CommandLines) {
  struct Case {
    QString cookies;
    QString source;
    QStringList expected;
  };
  const QStringList base{"--ignore-config", "--no-playlist", "--skip-download", "--dump-single-json"};
  const QString profile = QStringLiteral("chrome:/home/Jürgen/Straße Profil");
  const std::vector<Case> cases = {
      {"chrome", "https://www.youtube.com/watch?v=abcDEF12345",
       base + QStringList{"--cookies-from-browser", "chrome", "--", "https://www.youtube.com/watch?v=abcDEF12345"}},
      {"chrome", "https://www.reddit.com/r/x/comments/1",
       base + QStringList{"--", "https://www.reddit.com/r/x/comments/1"}},
      {" NONE ", "https://youtu.be/abcDEF12345", base + QStringList{"--", "https://youtu.be/abcDEF12345"}},
      {"  " + profile + " ", "https://YOUTU.BE/abcDEF12345",
       base + QStringList{"--cookies-from-browser", profile, "--", "https://YOUTU.BE/abcDEF12345"}},
      {"none", "Artist - Title", base + QStringList{"--", "ytsearch1:Artist - Title"}},
      {"none", "--exec rm -rf ~", base + QStringList{"--", "ytsearch1:--exec rm -rf ~"}},
      {"none", "ftp://host/file", base + QStringList{"--", "ytsearch1:ftp://host/file"}},
  };
  for (const Case& c : cases) {
    InfoProbeOptions options;
    options.cookies_from_browser = c.cookies;
    const QStringList command = YtDlpInfoProbe(FAKE, options).build_command(c.source);
    EXPECT_EQ(command.front(), FAKE);
    EXPECT_EQ(tail_after_options(command), c.expected) << c.source.toStdString();
  }
}

// The strict-fail address appears twice on purpose: without require_success its answer is
// accepted, with it the same address must throw as format_unavailable.
TEST(InfoProbe, AnswersAndFailures) {
  struct Case {
    QString source;
    bool strict;
    QString id;            // expected answer id, or empty for a failure
    QString message_part;  // failure text contains this
    QString category;
  };
  const std::vector<Case> cases = {
      {"https://example.org/warning-after", false, "abcDEF12345", "", ""},
      {"https://example.org/strict-fail", false, "abcDEF12345", "", ""},
      {"https://example.org/strict-fail", true, "", "Requested format is not available", "format_unavailable"},
      {"https://example.org/forbidden", false, "", QStringLiteral("Sign in to confirm you’re not a bot"), "restricted"},
      {"https://example.org/empty-fail", false, "", "Metadaten konnten nicht gelesen werden.", "unknown"},
      {"https://example.org/not-json", false, "", "{broken\nERROR: Unable to extract data", "unknown"},
      {"Some Artist - Some Song", false, "srch1234567", "", ""},
      // Only a search is unwrapped to its first result; a link's answer is the engine's own.
      {"https://example.org/playlist-answer", false, "PLanswer", "", ""},
  };
  for (const Case& c : cases) {
    InfoProbeOptions options;
    options.require_success = c.strict;
    YtDlpInfoProbe probe(FAKE, options);
    if (!c.id.isEmpty()) {
      EXPECT_EQ(probe.inspect(c.source).value("id").toString(), c.id) << c.source.toStdString();
      continue;
    }
    try {
      probe.inspect(c.source);
      // ADD_FAILURE records the missing exception without throwing a PreflightError, so the
      // handler below cannot hide it.
      ADD_FAILURE() << c.source.toStdString();
    } catch (const PreflightError& e) {
      EXPECT_TRUE(e.message().contains(c.message_part)) << e.message().toStdString();
      EXPECT_EQ(e.category(), c.category) << c.source.toStdString();
    }
  }
}

// The first inspect starts the engine twice, with cookies and then without; the second starts it
// once, already without. That makes the 3 logged calls, in that order.
TEST(InfoProbe, LockedCookieFileFallsBackOnceForTheRestOfTheBatch) {
  const ProbeLog log;
  InfoProbeOptions options;
  options.cookies_from_browser = QStringLiteral("chrome");
  YtDlpInfoProbe probe(FAKE, options);
  EXPECT_EQ(probe.inspect("https://www.youtube.com/watch?v=locked12345").value("id").toString(), "abcDEF12345");
  EXPECT_TRUE(probe.cookie_fallback_used());
  // The fallback changes the probe's own setting, which is why the next inspect does not try the
  // browser again.
  EXPECT_EQ(probe.cookies_from_browser(), QStringLiteral("none"));
  probe.inspect("https://www.youtube.com/watch?v=another1234");
  const auto calls = log.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].contains("--cookies-from-browser"));
  EXPECT_FALSE(calls[1].contains("--cookies-from-browser"));
  EXPECT_FALSE(calls[2].contains("--cookies-from-browser"));

  // The strict sign-in check never passes by going anonymous.
  options.allow_cookie_fallback = false;
  options.require_success = true;
  YtDlpInfoProbe strict(FAKE, options);
  try {
    strict.inspect("https://www.youtube.com/watch?v=locked12345");
    ADD_FAILURE();
  } catch (const PreflightError& e) {
    EXPECT_TRUE(e.message().contains("Could not copy Chrome cookie database"));
  }
  EXPECT_FALSE(strict.cookie_fallback_used());
}

// Four threads use one probe, so several may meet the locked cookie file at once. Each must still
// get an answer, and the probe must end up without cookies.
TEST(InfoProbe, WorkersOfOneBatchShareTheFallback) {
  InfoProbeOptions options;
  options.cookies_from_browser = QStringLiteral("firefox");
  YtDlpInfoProbe probe(FAKE, options);
  std::vector<std::thread> workers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&probe, &answered, i] {
      // The number is padded to five digits: i = 2 gives locked00002, an id of 11 characters.
      const QString id = QStringLiteral("locked%1").arg(i, 5, 10, QLatin1Char('0'));
      if (!probe.inspect("https://www.youtube.com/watch?v=" + id).isEmpty()) ++answered;
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_TRUE(probe.cookie_fallback_used());
  EXPECT_FALSE(probe.build_command("https://www.youtube.com/watch?v=abcDEF12345").contains("--cookies-from-browser"));
}

TEST(InfoProbe, MissingEngineTimeOutAndCancel) {
  test::TempDir dir;
  try {
    YtDlpInfoProbe(dir.file("yt-dlp")).inspect("https://example.org/x");
    ADD_FAILURE();
  } catch (const PreflightError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Die Download-Engine ist noch nicht installiert."));
    EXPECT_EQ(e.category(), QStringLiteral("engine"));
  }

  InfoProbeOptions limited;
  limited.time_limit = std::chrono::milliseconds(500);
  EXPECT_THROW(YtDlpInfoProbe(FAKE, limited).inspect("https://example.org/slow"), ProbeTimeout);

  EventFlag cancel;
  InfoProbeOptions cancellable;
  cancellable.cancel = &cancel;
  // The fake logs its call as it starts: the cancel then reaches a running probe.
  ProbeLog log;
  // The canceller needs its own thread because inspect blocks this one. Its check is an EXPECT, so
  // cancel.set() still runs after a failed wait and the probe is not left waiting.
  std::thread canceller([&] {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !log.calls().empty(); }, 30000)) << "the probe never started";
    cancel.set();
  });
  try {
    YtDlpInfoProbe(FAKE, cancellable).inspect("https://example.org/slow");
    ADD_FAILURE();
  } catch (const PreflightError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("TXT-Import wurde unterbrochen."));
    EXPECT_EQ(e.category(), QStringLiteral("cancelled"));
  }
  // Both outcomes above lead here. The thread uses log and cancel by reference, and destroying it
  // unjoined would end the program.
  canceller.join();
}

// The address is trimmed first. The range 1:1001 asks for one entry more than the 1000 an import
// keeps, so a longer listing can be told from one of exactly 1000.
TEST(CollectionProbe, CommandLine) {
  const QStringList command = YtDlpCollectionProbe(FAKE).build_command(" https://www.youtube.com/@x ");
  EXPECT_EQ(command.mid(command.indexOf("--flat-playlist")),
            (QStringList{"--flat-playlist", "--skip-download", "--dump-single-json", "--playlist-items", "1:1001", "--",
                         "https://www.youtube.com/@x"}));
}

QStringList ids_of(const QJsonArray& entries) {
  QStringList ids;
  for (const QJsonValue& v : entries)
    ids << (v.isObject() ? v.toObject().value("id").toString() : QStringLiteral("<none>"));
  return ids;
}

TEST(CollectionProbe, ListingsBecomeVideoEntries) {
  YtDlpCollectionProbe probe(FAKE);
  const QJsonArray plain = probe.inspect_collection("https://www.youtube.com/playlist?list=PL1");
  EXPECT_EQ(ids_of(plain), (QStringList{"vid00000001", "vid00000002", "vid00000003"}));
  EXPECT_EQ(plain.first().toObject().value("playlist_title").toString(), QStringLiteral("Meine Liste"));

  // Tabs of a channel's home page are listed in turn; a tab that fails is skipped.
  EXPECT_EQ(ids_of(probe.inspect_collection("https://www.youtube.com/@tabs")),
            (QStringList{"vid00000001", "vid00000002", "vid00000003", "short000001"}));

  // Nested playlists are walked in place; references to other playlists are not videos.
  EXPECT_EQ(ids_of(probe.inspect_collection("https://www.youtube.com/playlist?list=PLnested")),
            (QStringList{"nested00001", "nested00002", "outer000001", "<none>"}));

  // Unlike a single failing tab, a listing that fails as a whole throws, and the engine's own
  // error line is passed on unchanged.
  try {
    probe.inspect_collection("https://www.youtube.com/playlist?list=PLfail");
    ADD_FAILURE();
  } catch (const PreflightError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("ERROR: [youtube:tab] PLfail: The playlist does not exist"));
  }
  test::TempDir dir;
  EXPECT_THROW(YtDlpCollectionProbe(dir.file("yt-dlp")).inspect_collection("https://www.youtube.com/@x"),
               PreflightError);
}

// Runs the probe through the expander, the way an import does. The last item is vid00001000, so
// the cut drops the end of the listing and keeps its order.
TEST(CollectionProbe, HugeChannelIsCutAtTheImportLimit) {
  YtDlpCollectionProbe probe(FAKE);
  const ExpansionResult result = YouTubeCollectionExpander(inspect_collection_runner(probe))
                                     .expand("https://www.youtube.com/playlist?list=PLhuge");
  EXPECT_EQ(result.items.size(), 1000u);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.title, QStringLiteral("Meine Liste"));
  EXPECT_EQ(result.items.back().source_url, QStringLiteral("https://www.youtube.com/watch?v=vid00001000"));
}

}  // namespace
}  // namespace velmora
