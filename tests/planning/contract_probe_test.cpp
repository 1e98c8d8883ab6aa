// The real yt-dlp probes HLS media made with ffmpeg and served on 127.0.0.1;
// its answers are planned as an import would plan them. The generic
// extractor takes the playlist's file stem as media id, so the files carry
// YouTube-style ids. The answers are kept in fixtures/ for the unit tests.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <memory>
#include <thread>

#include "base/event_flag.h"
#include "base/process.h"
#include "engine/probe.h"
#include "planning/preflight.h"
#include "support.h"

namespace velmora {
namespace {

void ffmpeg(const QStringList& args) {
  QProcess process;
  process.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-loglevel", "error", "-y"} + args);
  ASSERT_TRUE(process.waitForFinished(120000));
  ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

QStringList hls(const QString& playlist) {
  return {"-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", playlist};
}

class RealEngineProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<test::TempDir>();
    const QString www = root_->file("www");
    QDir().mkpath(www + "/audio");
    QDir().mkpath(www + "/video/v360");
    QDir().mkpath(www + "/video/v240");
    QDir().mkpath(www + "/video/a");
    const QString song = test::make_media(www, "song.m4a", "audio", 2);
    const QString clip = test::make_media(www, "clip.mp4", "video", 2);

    // Audio only, as a music service offers it.
    ffmpeg(QStringList{"-i", song} + hls(www + "/audio/stream.m3u8"));
    test::write_text(www + "/audio/AbCdEf12345.m3u8",
                     "#EXTM3U\n#EXT-X-VERSION:3\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"mp4a.40.2\"\nstream.m3u8\n");
    // Video: two picture heights without sound and one sound rendition, as
    // large sites offer them; the master playlist names their codecs.
    ffmpeg(QStringList{"-i", clip, "-an"} + hls(www + "/video/v360/stream.m3u8"));
    ffmpeg(QStringList{"-i", clip, "-an", "-vf", "scale=426:240", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "hls",
                       "-hls_time", "1", "-hls_playlist_type", "vod", www + "/video/v240/stream.m3u8"});
    ffmpeg(QStringList{"-i", clip, "-vn"} + hls(www + "/video/a/stream.m3u8"));
    test::write_text(
        www + "/video/XyZvid12345.m3u8",
        "#EXTM3U\n#EXT-X-VERSION:3\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=80000,CODECS=\"mp4a.40.2\"\na/stream.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=426x240,CODECS=\"avc1.640015\"\nv240/stream.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=600000,RESOLUTION=640x360,CODECS=\"avc1.64001e\"\nv360/stream.m3u8\n");

    // A playlist large enough to arrive in many throttled pieces.
    QString slow = "#EXTM3U\n";
    for (int i = 0; i < 100; ++i)
      slow += QStringLiteral("#EXT-X-SESSION-DATA:DATA-ID=\"org.example.pad%1\",VALUE=\"%2\"\n")
                  .arg(i)
                  .arg(QString(40, u'x'));
    slow += "#EXT-X-STREAM-INF:BANDWIDTH=80000,CODECS=\"mp4a.40.2\"\naudio/stream.m3u8\n";
    test::write_text(www + "/SlowSlow123.m3u8", slow);

    // Requests are logged, so a test can tell when the engine has reached the server.
    server_ = std::make_unique<test::LocalHttpServer>(www, requests_log());
  }

  static void TearDownTestSuite() {
    server_.reset();
    root_.reset();
  }

  static QString engine() { return find_on_search_path("yt-dlp"); }
  static QString url(const QString& path) { return server_->url(path); }
  static QString requests_log() { return root_->file("requests.log"); }

  // Keeps a real answer for the unit tests, with the server's port made fixed.
  static void record(const QString& name, const QJsonObject& answer) {
    const QString path = test::tests_dir() + QStringLiteral("/planning/fixtures/") + name;
    if (QFile::exists(path) && qEnvironmentVariableIsEmpty("VELMORA_RECORD_FIXTURES")) return;
    QString text = QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Indented));
    text.replace(QRegularExpression("127\\.0\\.0\\.1:\\d+"), "127.0.0.1:8000");
    test::write_text(path, text);
  }

  static inline std::unique_ptr<test::TempDir> root_;
  static inline std::unique_ptr<test::LocalHttpServer> server_;
};

TEST_F(RealEngineProbe, AnswersPlanAsReady) {
  ASSERT_FALSE(engine().isEmpty()) << "yt-dlp is not installed";
  YtDlpInfoProbe probe(engine());
  const QJsonObject audio = probe.inspect(url("/audio/AbCdEf12345.m3u8"));
  const QJsonObject video = probe.inspect(url("/video/XyZvid12345.m3u8"));
  record("generic_hls_audio.json", audio);
  record("generic_hls_video.json", video);

  struct Case {
    QJsonObject answer;
    QString media_type;
    QString quality;
    QString media_id;
    QStringList ids;
    QString target;
    QStringList extensions;
    std::optional<qint64> height;
    std::optional<QString> note;
  };
  const std::vector<Case> cases = {
      {audio, "audio", "mp3", "AbCdEf12345", {"96"}, "mp3", {"mp4"}, std::nullopt, std::nullopt},
      {video, "audio", "opus", "XyZvid12345", {"80"}, "opus", {"mp4"}, std::nullopt, std::nullopt},
      {video, "video", "240p", "XyZvid12345", {"300", "80"}, "mp4", {"mp4", "mp4"}, 240, std::nullopt},
      {video,
       "video",
       "720p",
       "XyZvid12345",
       {"600", "80"},
       "mp4",
       {"mp4", "mp4"},
       360,
       QStringLiteral("720p ist nicht verfügbar; 360p wird verwendet.")},
  };
  for (const Case& c : cases) {
    const QString source = c.answer.value("webpage_url").toString();
    const DownloadPlan plan = PreflightPlanner([&c](const QString&) {
                                return MetadataResult(c.answer);
                              }).plan(source, c.media_type, c.quality);
    ASSERT_EQ(plan.status, PlanStatus::ready) << plan.detail.value_or("").toStdString();
    EXPECT_EQ(plan.extractor, QStringLiteral("generic"));
    EXPECT_EQ(plan.media_id, c.media_id);
    EXPECT_EQ(plan.selected_format_ids(), c.ids) << c.quality.toStdString();
    EXPECT_EQ(plan.selection->target_extension, c.target);
    EXPECT_EQ(plan.selection->source_extensions, c.extensions);
    EXPECT_EQ(plan.selection->selected_height, c.height);
    EXPECT_EQ(plan.selection->fallback_note, c.note);
    // Two seconds at the stated rates.
    EXPECT_TRUE(plan.expected_filesize_bytes().has_value());
  }
}

TEST_F(RealEngineProbe, ServerRefusalsBecomeQuarantines) {
  ASSERT_FALSE(engine().isEmpty());
  YtDlpInfoProbe probe(engine());
  const PreflightPlanner planner(inspect_runner(probe));
  const std::vector<std::tuple<QString, QuarantineReason, QString>> cases = {
      // The engine says "Unable to download webpage", which is a passing trouble.
      {"/status/404/XyZvid12345.mp4", QuarantineReason::temporary_error, "HTTP Error 404"},
      {"/status/429/XyZvid12345.mp4", QuarantineReason::rate_limit, "HTTP Error 429"},
  };
  for (const auto& [path, reason, text] : cases) {
    const DownloadPlan plan = planner.plan(url(path), "video", "720p");
    EXPECT_EQ(plan.status, PlanStatus::quarantine) << path.toStdString();
    EXPECT_EQ(plan.quarantine_reason, reason) << path.toStdString();
    EXPECT_TRUE(plan.detail.value_or("").contains(text)) << plan.detail.value_or("").toStdString();
  }
}

TEST_F(RealEngineProbe, CancelStopsASlowProbeAtOnce) {
  ASSERT_FALSE(engine().isEmpty());
  EventFlag cancel;
  InfoProbeOptions options;
  options.cancel = &cancel;
  YtDlpInfoProbe probe(engine(), options);
  QElapsedTimer since_cancel;
  // Cancelled once the engine is receiving the throttled playlist, however
  // long it took to start.
  std::thread canceller([&] {
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return test::read_text(requests_log()).contains(QStringLiteral("/SlowSlow123.m3u8")); }, 60000))
        << "the engine never asked for the slow playlist";
    since_cancel.start();
    cancel.set();
  });
  try {
    probe.inspect(url("/SlowSlow123.m3u8?rate=100"));
    ADD_FAILURE() << "the slow probe was not stopped";
  } catch (const PreflightError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("TXT-Import wurde unterbrochen."));
    EXPECT_EQ(e.category(), QStringLiteral("cancelled"));
  }
  const qint64 waited = since_cancel.elapsed();
  canceller.join();
  EXPECT_LT(waited, 1000) << "cancel took " << waited << " ms";
}

}  // namespace
}  // namespace velmora
