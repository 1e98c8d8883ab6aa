// The older Twitch service's decisions after a recorder run, with a scripted
// recorder, probe and finalisation on a real store file.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <mutex>

#include "live/twitch_service.h"
#include "support.h"

namespace velmora {
namespace {

const QString LINK = QStringLiteral("https://www.twitch.tv/alpha");

// Writes a piece of the broadcast, then ends as its script says.
class ScriptedRecorder final : public TwitchLiveRecorder {
 public:
  // Decides what record() blocks on once it has written. on_stop returns only after the service
  // raises the stop flag, and on_abort only after the abort flag, so such a test must bring about
  // that flag or the recording thread never gets out of record().
  enum class Ends { by_itself, on_stop, on_abort };
  ScriptedRecorder() : TwitchLiveRecorder(QString(), std::nullopt) {}

  TwitchRecordingResult record(const TwitchRecordingRequest& request, const TwitchLineHandler& on_line,
                               const EventFlag& stop, const EventFlag& abort) override {
    QDir().mkpath(request.output_directory);
    // The name is fixed, so a later attempt in the same folder overwrites this file. The broadcast
    // id in brackets is shared with the older piece that the user stop test lays beside it.
    const QString file = QDir(request.output_directory).filePath(QStringLiteral("Twitch - alpha [s1] - x.ts"));
    // With write_bytes off there is neither a file nor a progress line, so the service sees
    // complete silence and gets no path back.
    if (write_bytes) {
      QFile out(file);
      out.open(QIODevice::WriteOnly);
      out.write(QByteArray(1000, 'x'));
      // This line is how the byte count reaches the service. It parses as 1000 bytes, no middle
      // value and a speed of 500.0.
      on_line(TWITCH_PROGRESS_MARKER + QStringLiteral("1000|NA|500.0"));
    }
    if (ends == Ends::on_stop) stop.wait();
    if (ends == Ends::on_abort) {
      while (!abort.wait(std::chrono::milliseconds(50))) {
      }
      aborted = true;
    }
    return {write_bytes ? std::optional<QString>(file) : std::nullopt, code, QString()};
  }

  Ends ends = Ends::by_itself;
  int code = 0;
  bool write_bytes = true;
  // Written on the recording thread and read by the test, hence atomic.
  std::atomic<bool> aborted{false};
};

struct Finalised {
  std::optional<QString> file;
  bool merge = false;
};

class TwitchServiceTest : public ::testing::Test {
 protected:
  // Also called by hand for each case of the first test. The store and its subscription must exist
  // before the service is built on them, and live_ must be set before the first probe, because
  // state_changed dereferences it unchecked.
  void SetUp() override {
    store_ = std::make_unique<TwitchSubscriptionStore>(dir_.file(QStringLiteral("twitch.sqlite3")));
    subscription_ = store_->add(LINK, dir_.file(QStringLiteral("temp")));
    TwitchLiveService::Parts parts{*store_, recorder_,
                                   [this](const QString&) -> TwitchProbeAnswer {
                                     // Tests swap the answer while a recording thread may be
                                     // asking, so both sides take the lock.
                                     std::lock_guard guard(lock_);
                                     return probe_answer_;
                                   },
                                   [this](const LiveStreamEvent&, const std::optional<QString>& file, bool merge) {
                                     std::lock_guard guard(lock_);
                                     finalised_.push_back({file, merge});
                                     // The fixed path lets a test follow the result of
                                     // finalisation into the session's destination and the log
                                     // line.
                                     return std::optional<QString>(QStringLiteral("/final/alpha.mkv"));
                                   }};
    parts.log = [this](const QString& text) {
      std::lock_guard guard(lock_);
      log_ << text;
    };
    // Through `live_`, not `service_`: a worker reports its last change after
    // it stopped counting as a recording thread, and the cases below replace
    // `service_` then (its destructor joins the worker before `live_` moves on).
    parts.state_changed = [this] {
      // The state is fetched before lock_ is taken, so the fixture does not hold its own lock
      // while calling into the service. The answer can be empty, for instance once the
      // subscription is gone.
      if (const auto state = live_->state_of(subscription_.id)) {
        std::lock_guard guard(lock_);
        details_ << state->detail;
      }
    };
    // A recorder that delivers nothing is given up after 0.3 s, far inside the 30 s that
    // wait_until_done() allows.
    parts.no_data_seconds = 0.3;
    parts.file_progress_seconds = 0.05;
    service_ = std::make_unique<TwitchLiveService>(std::move(parts));
    live_ = service_.get();
  }

  // Relies on probe_now() having started the thread by the time it returns. A failed ASSERT leaves
  // only this helper, not the calling test.
  void go_live_and_wait_for_thread() {
    service_->probe_now(subscription_.id);
    ASSERT_TRUE(service_->has_recording_threads());
  }

  // Looks every 20 ms and fails after 30 s, so a recorder that is never released shows up as a
  // failure here.
  void wait_until_done() {
    QElapsedTimer clock;
    clock.start();
    while (service_->has_recording_threads() && clock.elapsed() < 30000) QThread::msleep(20);
    ASSERT_FALSE(service_->has_recording_threads());
  }

  bool logged(const QString& start) {
    std::lock_guard guard(lock_);
    for (const QString& line : log_) {
      if (line.startsWith(start)) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so service_ goes first and joins its worker while the
  // lists, the lock, the recorder and the store used by its callbacks still exist. Keep service_
  // declared after all of them.
  test::TempDir dir_;
  std::unique_ptr<TwitchSubscriptionStore> store_;
  TwitchSubscription subscription_;
  ScriptedRecorder recorder_;
  std::mutex lock_;
  TwitchProbeAnswer probe_answer_ = TwitchProbeResult{true, QStringLiteral("s1"), QStringLiteral("Show"), {}};
  std::vector<Finalised> finalised_;
  QStringList log_;
  QStringList details_;
  std::unique_ptr<TwitchLiveService> service_;
  TwitchLiveService* live_ = nullptr;
};

// The exit code and a second probe decide together. Code 0 finishes the session even though the
// probe still reports s1 live. Code 1 leads to a retry only if the same s1 is still live; offline
// or a different id such as s2 means that the recorded broadcast is over.
TEST_F(TwitchServiceTest, RecorderExitDecidesBetweenFinishedAndRetry) {
  struct Case {
    const char* name;
    int code;
    TwitchProbeResult after;  // what the probe sees once the recorder ended
    QString session_state;
    // The merge flag of the last finalisation. It is false on a retry, because more pieces of the
    // broadcast may follow.
    bool merged;
    QString subscription_status;
  };
  const Case cases[] = {
      {"ended by streamer",
       0,
       {true, QStringLiteral("s1")},
       QStringLiteral("finished"),
       true,
       QStringLiteral("offline")},
      {"connection broke, still live",
       1,
       {true, QStringLiteral("s1")},
       QStringLiteral("retry_wait"),
       false,
       QStringLiteral("live")},
      {"failed, then offline", 1, {false}, QStringLiteral("finished"), true, QStringLiteral("offline")},
      {"failed, new broadcast",
       1,
       {true, QStringLiteral("s2")},
       QStringLiteral("finished"),
       true,
       QStringLiteral("live")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and service per case.
    service_.reset();
    store_.reset();
    finalised_.clear();
    log_.clear();
    QDir(dir_.file(QStringLiteral("temp"))).removeRecursively();
    // With the old file in place, SetUp() would add a channel that is already subscribed, which
    // the store refuses.
    QFile::remove(dir_.file(QStringLiteral("twitch.sqlite3")));
    SetUp();
    recorder_.code = c.code;
    {
      std::lock_guard guard(lock_);
      // The previous case may have left the answer offline or at s2. The recording has to start
      // from s1 again, as the session is looked up under that id.
      probe_answer_ = TwitchProbeResult{true, QStringLiteral("s1")};
    }
    go_live_and_wait_for_thread();
    {
      std::lock_guard guard(lock_);
      probe_answer_ = c.after;
    }
    const double started = QDateTime::currentSecsSinceEpoch();
    wait_until_done();
    const TwitchRecordingSession session = *store_->latest_recording(subscription_.id, QStringLiteral("s1"));
    EXPECT_EQ(session.state, c.session_state);
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(finalised_.empty());
    EXPECT_EQ(finalised_.back().merge, c.merged);
    EXPECT_EQ(store_->get(subscription_.id).status, c.subscription_status);
    if (c.session_state == u"retry_wait") {
      // 15 s is the delay after a first attempt. The start is in whole seconds and was read after
      // the thread began, and the tolerance of 2 s absorbs both.
      EXPECT_NEAR(*session.next_retry_at - started, 15.0, 2.0);
      EXPECT_EQ(session.last_error,
                QStringLiteral("Verbindung kurz unterbrochen – Stream ist weiterhin live; Aufnahme wird "
                               "fortgesetzt"));
      EXPECT_TRUE(logged(QStringLiteral("Twitch-Aufnahme wird fortgesetzt: ") + LINK));
      EXPECT_EQ(service_->recording_status(subscription_.id), QStringLiteral("retry_wait"));
    } else {
      EXPECT_EQ(session.last_error, QStringLiteral("Stream vom Streamer beendet"));
      EXPECT_EQ(session.destination, QStringLiteral("/final/alpha.mkv"));
      EXPECT_TRUE(logged(QStringLiteral("Twitch-Stream vom Streamer beendet: /final/alpha.mkv")));
    }
    // The recorder's bytes reached the session.
    EXPECT_EQ(session.downloaded_bytes, 1000);
  }
}

// The recorder returns only on the abort flag, so the test passes only if the service notices the
// silence and raises it. The probe still says s1 is live, which leaves the session waiting for a
// retry.
TEST_F(TwitchServiceTest, NoDataAbortsTheAttemptAndSchedulesARetry) {
  recorder_.write_bytes = false;
  recorder_.ends = ScriptedRecorder::Ends::on_abort;
  recorder_.code = 1;
  go_live_and_wait_for_thread();
  wait_until_done();
  EXPECT_TRUE(recorder_.aborted);
  // details_ keeps each reported text, so this one is found even if a later state has replaced it.
  EXPECT_TRUE(details_.contains(QStringLiteral("Keine Daten empfangen – Aufnahme wird neu gestartet")));
  EXPECT_TRUE(logged(QStringLiteral("Twitch-Aufnahme ohne Daten abgebrochen, Wiederholung folgt: ") + LINK));
  EXPECT_EQ(store_->latest_recording(subscription_.id)->state, QStringLiteral("retry_wait"));
  // Nothing was written, so nothing was finalised.
  EXPECT_TRUE(finalised_.empty());
}

TEST_F(TwitchServiceTest, UserStopFinalisesEveryPieceInOrderMergingOnlyTheLast) {
  // An earlier attempt's piece of the same broadcast, older than this one.
  const QString folder = dir_.file(QStringLiteral("temp"));
  QDir().mkpath(folder);
  const QString earlier = QDir(folder).filePath(QStringLiteral("Twitch - alpha [s1] - a.ts"));
  test::write_text(earlier, QStringLiteral("earlier"));
  {
    QFile f(earlier);
    // ReadWrite keeps the content, where WriteOnly alone would truncate it. The file must be open
    // for its time to be set, and one minute back makes it older than the recorder's x.ts.
    f.open(QIODevice::ReadWrite);
    f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
  }
  recorder_.ends = ScriptedRecorder::Ends::on_stop;
  go_live_and_wait_for_thread();
  // Until this call the recorder sits in stop.wait() with its 1000 bytes already written.
  ASSERT_TRUE(service_->stop_recording(subscription_.id));
  wait_until_done();
  ASSERT_EQ(finalised_.size(), 2u);
  EXPECT_EQ(finalised_[0].file, QFileInfo(earlier).absoluteFilePath());
  EXPECT_FALSE(finalised_[0].merge);
  EXPECT_TRUE(finalised_[1].file->endsWith(QStringLiteral("x.ts")));
  EXPECT_TRUE(finalised_[1].merge);
  const TwitchRecordingSession session = *store_->latest_recording(subscription_.id);
  EXPECT_EQ(session.state, QStringLiteral("stopped"));
  EXPECT_TRUE(session.stopped_by_user);
  EXPECT_EQ(service_->state_of(subscription_.id)->detail, QStringLiteral("Aufnahme bis zum Stopp gesichert"));
  // A stopped broadcast is never resumed by later polls while it stays live.
  service_->probe_now(subscription_.id);
  EXPECT_FALSE(service_->has_recording_threads());
}

// The recorder has written its file and returns its path after the stop flag, yet nothing may be
// finalised. The subscription row goes, while the session stays as the record of the discard.
TEST_F(TwitchServiceTest, ForceDiscardNeverFinalisesAndDeletesTheSubscription) {
  recorder_.ends = ScriptedRecorder::Ends::on_stop;
  go_live_and_wait_for_thread();
  ASSERT_TRUE(service_->force_discard(subscription_.id));
  EXPECT_TRUE(service_->force_discard_requested(subscription_.id));
  wait_until_done();
  EXPECT_TRUE(finalised_.empty());
  EXPECT_THROW(store_->get(subscription_.id), NotFound);
  const auto session = store_->latest_recording(subscription_.id);
  ASSERT_TRUE(session.has_value());  // sessions outlive their subscription
  EXPECT_EQ(session->state, QStringLiteral("stopped"));
  EXPECT_EQ(session->last_error, QStringLiteral("Vom Benutzer zwangsweise verworfen."));
  EXPECT_TRUE(session->stopped_by_user);
}

TEST(TwitchSpeed, SilenceKeepsTheLastPositiveSpeedFor15Seconds) {
  SmoothedSpeed s = smooth_twitch_speed(std::nullopt, std::nullopt, 1000.0, 100.0);
  EXPECT_EQ(s.speed, 1000.0);
  s = smooth_twitch_speed(s.speed, s.last_positive_at, 2000.0, 101.0);
  // The old speed weighs 0.72 and the new one 0.28: 720 + 560 = 1280. This sample also moves the
  // last positive time to 101.
  EXPECT_DOUBLE_EQ(*s.speed, 0.72 * 1000.0 + 0.28 * 2000.0);
  const double shown = *s.speed;
  // 116 - 101 is exactly 15 s, which still shows the old speed; at 116.5 it is 15.5 s and the
  // speed disappears.
  EXPECT_EQ(smooth_twitch_speed(s.speed, s.last_positive_at, 0.0, 116.0).speed, shown);
  EXPECT_EQ(smooth_twitch_speed(s.speed, s.last_positive_at, std::nullopt, 116.5).speed, std::nullopt);
}

TEST(TwitchRecorderCommand, VideoCommandNamesTheFileForItsMpegTsContent) {
  TwitchRecordingRequest request =
      make_twitch_recording_request(QStringLiteral(" https://www.twitch.tv/Alpha/ "), QStringLiteral("720p"),
                                    QStringLiteral("/rec"), QStringLiteral("mp4"));
  const QString ffmpeg = QCoreApplication::applicationFilePath();  // any existing file
  const QStringList command = twitch_recorder_command(QStringLiteral("/e/yt-dlp"), ffmpeg, request);
  EXPECT_EQ(command.mid(0, 6),
            (QStringList{"/e/yt-dlp", "--ffmpeg-location", ffmpeg, "--merge-output-format", "mp4", "--ignore-config"}));
  EXPECT_EQ(command.at(command.indexOf(QStringLiteral("--format")) + 1), QStringLiteral("best[height<=720]/best"));
  // --hls-use-mpegts output is never named ".mp4": finalisation remuxes it.
  EXPECT_TRUE(command.contains(QStringLiteral("--hls-use-mpegts")));
  EXPECT_TRUE(
      command.at(command.indexOf(QStringLiteral("--output")) + 1).endsWith(QStringLiteral("] - %(release_date)s.ts")));
  // Spaces and the trailing slash are gone but the capital A stays, unlike in the store's
  // normalised links.
  EXPECT_EQ(command.last(), QStringLiteral("https://www.twitch.tv/Alpha"));
  for (const char* bad : {"https://www.twitch.tv/videos", "https://user@twitch.tv/a", "https://twitch.tv/a/b",
                          "ftp://twitch.tv/a", "https://evil.tv/a"}) {
    EXPECT_THROW(make_twitch_recording_request(QString::fromUtf8(bad), QStringLiteral("best"), QStringLiteral("/r")),
                 InvalidArgument)
        << bad;
  }
}

TEST(TwitchProgress, RecorderAndFfmpegLinesGiveProgress) {
  EXPECT_EQ(parse_twitch_live_progress(TWITCH_PROGRESS_MARKER + QStringLiteral(" 2048|NA|12.5 ")),
            (TwitchLiveProgress{2048, std::nullopt, 12.5}));
  EXPECT_EQ(parse_twitch_live_progress(TWITCH_PROGRESS_MARKER + QStringLiteral("NA|NA|NA")), std::nullopt);
  // The size is 2 * 1048576 = 2097152 bytes, and 800 kbit/s is 800000 / 8 = 100000 bytes per
  // second.
  EXPECT_EQ(parse_twitch_live_progress(QStringLiteral("frame=1 size=    2MiB time=0 bitrate= 800.0kbits/s")),
            (TwitchLiveProgress{2097152, std::nullopt, 100000.0}));
  EXPECT_EQ(parse_twitch_live_progress(QStringLiteral("[download] 5%")), std::nullopt);
}

}  // namespace
}  // namespace velmora
