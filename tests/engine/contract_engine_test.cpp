// The real yt-dlp and ffmpeg against media served from 127.0.0.1. The command
// line is our own; only its last argument (the source) is swapped for the
// local address, so every option we build meets the real engine.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <mutex>

#include "base/event_flag.h"
#include "base/process.h"
#include "engine/engine.h"
#include "engine/engine_options.h"
#include "engine/executables.h"
#include "engine/js_runtime.h"
#include "support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The id does double duty: it stands in YOUTUBE_LINK and names the served clip, from which the
// real engine takes the title and the id. Several checks spell it out as "[AbCdEf12345]", so a new
// value has to be changed there as well.
const QString MEDIA_ID = QStringLiteral("AbCdEf12345");
const QString YOUTUBE_LINK = QStringLiteral("https://www.youtube.com/watch?v=AbCdEf12345");

// Hands the engine's command line to the system unchanged except for the
// source, and remembers the process ids it started.
class LocalSourceRunner final : public ProcessRunner {
 public:
  explicit LocalSourceRunner(QString source) : source_(std::move(source)) {}
  // Works on a copy because the spec is const. Overwriting the last argument relies on the engine
  // putting the source at the end of a non-empty list; if an option came last, that option would
  // be lost and the real link would stay in the command.
  std::unique_ptr<ChildProcess> start(const ProcessSpec& spec) override {
    ProcessSpec local = spec;
    local.arguments.last() = source_;
    auto child = SystemProcessRunner::instance().start(local);
    // Taken after the process has started, so the lock covers just the list, and the pid is
    // recorded before the caller gets the child.
    std::lock_guard guard(mutex_);
    pids_.push_back(child->pid());
    return child;
  }
  // Returns a copy made under the lock, so a caller can walk through it while another start()
  // appends.
  std::vector<qint64> pids() const {
    std::lock_guard guard(mutex_);
    return pids_;
  }

 private:
  QString source_;
  mutable std::mutex mutex_;
  std::vector<qint64> pids_;
};

// Processes of the group that still run (zombies nobody reaped have stopped).
QStringList running_group_members(qint64 group) {
  QStringList members;
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    const QString stat = test::read_text(QStringLiteral("/proc/%1/stat").arg(pid));
    // The process name in stat stands in parentheses and may itself contain spaces or parentheses,
    // so fields are counted from the last ")". From "812 (a) b) S 1 800 800" the rest is "S 1 800
    // 800": index 0 is the state, 1 the parent, 2 the process group.
    const qsizetype close = stat.lastIndexOf(u')');
    // Folders in /proc that belong to no process give no closing parenthesis and are skipped here.
    if (close < 0) continue;
    const QStringList fields = stat.mid(close + 2).split(u' ');
    if (fields.size() > 2 && fields.at(2).toLongLong() == group && fields.at(0) != QLatin1String("Z")) {
      members << pid;
    }
  }
  return members;
}

class RealEngine : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so a missing tool is reported by name.
  static void SetUpTestSuite() {
    ASSERT_TRUE(test::have_program(QStringLiteral("yt-dlp"))) << "the contract tests need the real yt-dlp";
    ASSERT_TRUE(test::have_program(QStringLiteral("ffmpeg")));
  }
  // Every test gets a new fixture and with it its own folder, server and two-second clip; the
  // duration checks build on that length.
  RealEngine() : server_(served_.path()) {
    test::make_media(served_.path(), MEDIA_ID + QStringLiteral(".mp4"), QStringLiteral("video"), 2);
  }
  // The folder passed in is empty, so the lookup cannot find an engine there and has to come up
  // with the installed one.
  QString engine_path() const { return resolve_engine_executable(empty_engine_folder_.path()); }
  // The source stays a YouTube link, so the options are built as for a real YouTube job;
  // LocalSourceRunner swaps the address when the process starts. Fields not set here keep their
  // defaults.
  DownloadRequest request(const QString& media_type, const QString& format, const QString& folder) const {
    DownloadRequest r;
    r.source = YOUTUBE_LINK;
    r.media_type = media_type;
    r.format_or_quality = format;
    r.output_directory = folder;
    return r;
  }

  // The order matters: members are initialised as declared, and server_ needs the path of served_.
  // On the way out the server goes first, before the folder it serves.
  TempDir served_;
  TempDir empty_engine_folder_;
  test::LocalHttpServer server_;
};

TEST_F(RealEngine, RuntimeArgumentsAreAcceptedByTheInstalledEngine) {
  QStringList args = javascript_runtime_arguments(engine_path());
  // --version has to stay behind the runtime options: yt-dlp reads from left to right and exits
  // there with code 0, so an option placed after it would go unchecked. An unknown option before
  // it gives a non-zero code. --ignore-config keeps the user's own settings out.
  args << QStringLiteral("--ignore-config") << QStringLiteral("--version");
  ProcessSpec spec;
  spec.program = engine_path();
  spec.arguments = args;
  const ProcessOutcome outcome = run_to_completion(SystemProcessRunner::instance(), spec, 60s);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.lines.join(u'\n').toStdString();
}

TEST_F(RealEngine, AudioAndVideoRequestsEndWithPlayableFiles) {
  struct Case {
    const char* name;
    QString media_type;
    QString format;
    QString folder;  // below the staging temp folder
    QString suffix;
  };
  // The last folder is made of yt-dlp's output template syntax. Unescaped, "%(id)s" would become
  // the media id and "%%" a single "%", so the file would land in another folder and the path
  // comparison below would fail.
  const std::vector<Case> cases = {
      {"mp3", QStringLiteral("audio"), QStringLiteral("mp3"), QStringLiteral("temp"), QStringLiteral(".mp3")},
      {"ogg", QStringLiteral("audio"), QStringLiteral("ogg"), QStringLiteral("temp"), QStringLiteral(".ogg")},
      {"480p", QStringLiteral("video"), QStringLiteral("480p"), QStringLiteral("temp"), QStringLiteral(".mp4")},
      {"percent signs in the folder", QStringLiteral("audio"), QStringLiteral("m4a"), QStringLiteral("100%(id)s %% x"),
       QStringLiteral(".m4a")},
  };
  for (const auto& c : cases) {
    TempDir base;
    const QString folder = base.file(c.folder);
    LocalSourceRunner runner(server_.url(QStringLiteral("/") + MEDIA_ID + QStringLiteral(".mp4")));
    QStringList statuses;
    // download() blocks until the job is over, so the temporary engine, the runner and the
    // captured list outlive their use, and statuses is complete when the checks read it.
    const DownloadResult result =
        DownloadEngine(engine_path(), std::nullopt, &runner)
            .download(request(c.media_type, c.format, folder),
                      [&statuses](const ProgressUpdate& update) { statuses << update.status; });
    const QFileInfo file(result.destination);
    EXPECT_TRUE(file.isFile()) << c.name << ": " << result.destination.toStdString();
    EXPECT_EQ(QDir::cleanPath(file.absolutePath()), QDir::cleanPath(folder)) << c.name;
    EXPECT_TRUE(file.fileName().endsWith(QStringLiteral(" [AbCdEf12345]") + c.suffix)) << file.fileName().toStdString();
    EXPECT_TRUE(result.destinations.contains(result.destination)) << c.name;
    // The served name without its extension becomes the title, so here title and id are the same
    // text and the file is called "AbCdEf12345 [AbCdEf12345].mp3".
    EXPECT_EQ(result.title, MEDIA_ID) << c.name;
    // The clip lasts two seconds; 1.5 leaves room for what encoders add or trim, yet an empty or
    // cut-off file fails.
    EXPECT_GT(test::media_duration(result.destination), 1.5) << c.name;
    EXPECT_TRUE(statuses.contains(QStringLiteral("downloading"))) << c.name;
    // value() gives an empty string for index -1, so a run without any status fails this check
    // instead of reading past the list.
    EXPECT_EQ(statuses.value(statuses.size() - 1), QStringLiteral("finished")) << c.name;
  }
}

TEST_F(RealEngine, ServerRefusalsAreClassifiedFromTheEnginesOwnMessages) {
  struct Case {
    int status;
    ErrorCategory category;
  };
  // The local server answers /status/404/... with that very code. Of these four refusals 429 alone
  // counts as a rate limit; 403 is expected to be temporary and not an access restriction.
  for (const Case& c : {Case{404, ErrorCategory::temporary}, Case{429, ErrorCategory::rate_limit},
                        Case{403, ErrorCategory::temporary}, Case{503, ErrorCategory::temporary}}) {
    TempDir folder;
    LocalSourceRunner runner(server_.url(QStringLiteral("/status/%1/%2.mp4").arg(c.status).arg(MEDIA_ID)));
    QStringList statuses;
    try {
      DownloadEngine(engine_path(), std::nullopt, &runner)
          .download(request(QStringLiteral("audio"), QStringLiteral("mp3"), folder.path()),
                    [&statuses](const ProgressUpdate& update) { statuses << update.status; });
      // Reached when download() returned normally. ADD_FAILURE records the failure without leaving
      // the loop, so the remaining codes still run.
      ADD_FAILURE() << c.status << " did not fail";
    } catch (const DownloadError& error) {
      // Compared as text so that a mismatch prints readable category names.
      EXPECT_EQ(error_category_text(error.category()).toStdString(), error_category_text(c.category).toStdString())
          << error.message().toStdString();
      EXPECT_TRUE(error.message().contains(QStringLiteral("HTTP Error %1").arg(c.status)))
          << error.message().toStdString();
      EXPECT_TRUE(error.message().startsWith(QStringLiteral("ERROR:"))) << error.message().toStdString();
    }
    // The whole list is compared: a refused request reports "error" once and no "downloading"
    // before it.
    EXPECT_EQ(statuses, QStringList{QStringLiteral("error")});
  }
}

TEST_F(RealEngine, PauseStopsTheWholeTreeAndAnotherRunContinuesThePartialFile) {
  // Replaces the fixture's clip with a longer one under the same name. This has to happen before
  // the size is read, because the rate and the pause point derive from it.
  test::make_media(served_.path(), MEDIA_ID + QStringLiteral(".mp4"), QStringLiteral("video"), 5);
  const QString served = served_.file(MEDIA_ID + QStringLiteral(".mp4"));
  const qint64 size = QFileInfo(served).size();
  TempDir folder;
  const DownloadRequest job = request(QStringLiteral("video"), QStringLiteral("480p"), folder.path());

  // About ten seconds for the whole file, so the pause lands in the middle.
  LocalSourceRunner slow(
      server_.url(QStringLiteral("/%1.mp4?rate=%2").arg(MEDIA_ID).arg(std::max<qint64>(size / 10, 2048))));
  EventFlag cancel;
  QElapsedTimer since_cancel;
  EXPECT_THROW(DownloadEngine(engine_path(), std::nullopt, &slow)
                   .download(
                       job,
                       [&](const ProgressUpdate& update) {
                         // For a file of 500000 bytes the rate is 50000 bytes a second, and the
                         // pause comes after 100000 bytes, about two seconds in. Updates may still
                         // arrive after that; the is_set() check keeps them from restarting the
                         // timer and shortening the measured time. Updates without a byte count
                         // are taken as 0.
                         if (!cancel.is_set() && update.downloaded_bytes.value_or(0) > size / 5) {
                           since_cancel.start();
                           cancel.set();
                         }
                       },
                       &cancel),
               DownloadCancelled);
  // Has to come before elapsed() is read: without a pause the timer was never started and its
  // value means nothing.
  ASSERT_TRUE(cancel.is_set()) << "the download ended before it could be paused";
  EXPECT_LT(since_cancel.elapsed(), 2000);
  // The pid of the one process started serves as the group id in the next check, which relies on
  // the runner making that process the leader of its own group.
  ASSERT_EQ(slow.pids().size(), 1u);
  EXPECT_TRUE(running_group_members(slow.pids().front()).isEmpty()) << "every process of the engine's group stops";

  QStringList partial;
  QDirIterator it(folder.path(), QDir::Files);
  while (it.hasNext()) {
    const QString name = QFileInfo(it.next()).fileName();
    if (name.contains(QStringLiteral("[AbCdEf12345]")) && name.endsWith(QStringLiteral(".part"))) partial << name;
  }
  // Besides the count, this protects the partial.first() calls below, which need a non-empty list.
  ASSERT_EQ(partial.size(), 1) << "the partial file stays for the next run";
  EXPECT_GT(QFileInfo(folder.file(partial.first())).size(), 0);

  // The same request goes to the same folder, now at full speed and without a cancel flag. A
  // duration near five seconds and the vanished .part file show that the job was completed.
  LocalSourceRunner fast(server_.url(QStringLiteral("/") + MEDIA_ID + QStringLiteral(".mp4")));
  const DownloadResult result = DownloadEngine(engine_path(), std::nullopt, &fast).download(job);
  EXPECT_GT(test::media_duration(result.destination), 4.5);
  EXPECT_FALSE(QFileInfo::exists(folder.file(partial.first())));
}

// The generic extractor takes the served file's name as the title, so the
// uploader's text reaches the engine's metadata line. A file that is no media
// makes the conversion fail after that line was printed.
TEST_F(RealEngine, SiteTextInTheTitleDoesNotDecideTheFailure) {
  // Each title is bait for the classifier: wording of an access check, of a rate limit, or of an
  // engine that lacks an option. If the title leaked into the text being classified, the category
  // would follow the uploader's words.
  for (const QString& title :
       {QStringLiteral("How to solve a captcha"), QStringLiteral("Rate limit demo"),
        QStringLiteral("Confirm you're not a bot"), QStringLiteral("HTTP Error 429 no such option")}) {
    test::write_text(served_.file(title + QStringLiteral(".mp4")), QStringLiteral("no media at all"));
    TempDir folder;
    // The titles contain spaces and an apostrophe, so the name is percent-encoded for the address:
    // "Rate limit demo.mp4" is requested as "Rate%20limit%20demo.mp4".
    LocalSourceRunner runner(
        server_.url(QStringLiteral("/") + QString::fromUtf8(QUrl::toPercentEncoding(title + QStringLiteral(".mp4")))));
    try {
      DownloadEngine(engine_path(), std::nullopt, &runner)
          .download(request(QStringLiteral("audio"), QStringLiteral("mp3"), folder.path()));
      ADD_FAILURE() << title.toStdString() << ": no failure";
    } catch (const DownloadError& error) {
      const std::string message = error.message().toStdString();
      EXPECT_TRUE(error.message().startsWith(QStringLiteral("ERROR:"))) << message;
      EXPECT_FALSE(error.message().contains(title, Qt::CaseInsensitive)) << message;
      EXPECT_FALSE(error.message().contains(u'{')) << message;
      // The controller classifies the message again; both agree, and neither
      // sees an access check, a rate limit or an outdated engine.
      EXPECT_EQ(error.category(), classify_error(error.message())) << message;
      for (const ErrorCategory wrong : {ErrorCategory::restricted, ErrorCategory::rate_limit, ErrorCategory::engine}) {
        EXPECT_NE(error_category_text(error.category()).toStdString(), error_category_text(wrong).toStdString())
            << title.toStdString() << ": " << message;
      }
    }
  }
}

TEST_F(RealEngine, MarkerTextInTheTitleStillReportsTheFile) {
  // Both stems imitate marker lines that our side reads from the engine's output: one a "finished"
  // progress line, the other a destination line for a file that does not exist. Taken at face
  // value, the second would report "gone.mp3" as the result.
  for (const QString& stem :
       {QStringLiteral("__VELMORA_PROGRESS__finished|1|2|3"), QStringLiteral("__VELMORA_DESTINATION__\"gone.mp3\"")}) {
    test::make_media(served_.path(), stem + QStringLiteral(".m4a"), QStringLiteral("audio"), 2);
    TempDir folder;
    LocalSourceRunner runner(
        server_.url(QStringLiteral("/") + QString::fromUtf8(QUrl::toPercentEncoding(stem + QStringLiteral(".m4a")))));
    QStringList statuses;
    const DownloadResult result =
        DownloadEngine(engine_path(), std::nullopt, &runner)
            .download(request(QStringLiteral("audio"), QStringLiteral("mp3"), folder.path()),
                      [&statuses](const ProgressUpdate& update) { statuses << update.status; });
    EXPECT_EQ(result.title, stem);
    // Exactly one destination, so the name from the fake marker was not added beside the real
    // file.
    EXPECT_EQ(result.destinations, QStringList{result.destination});
    EXPECT_TRUE(result.destination.endsWith(QStringLiteral(".mp3"))) << result.destination.toStdString();
    EXPECT_GT(test::media_duration(result.destination), 1.5) << stem.toStdString();
    EXPECT_FALSE(statuses.contains(QStringLiteral("error"))) << stem.toStdString();
  }
}

// Another job for the same media works in the same staging folder: its
// finished file and a stream it is about to merge stay where they are.
TEST_F(RealEngine, ASecondJobForTheSameMediaLeavesTheFirstJobsFilesAlone) {
  TempDir folder;
  // The names carry the same id as the new job but another title. They stand for a finished file,
  // a separate video stream and a half-loaded audio stream, so code that collects or cleans up by
  // id alone would hit them.
  const QStringList first_job{QStringLiteral("Other job [AbCdEf12345].mp4"),
                              QStringLiteral("Other job [AbCdEf12345].f137.mp4"),
                              QStringLiteral("Other job [AbCdEf12345].f140.m4a.part")};
  test::make_media(folder.path(), first_job.first(), QStringLiteral("video"), 2);
  for (const QString& name : first_job.mid(1)) {
    ASSERT_TRUE(QFile::copy(folder.file(first_job.first()), folder.file(name)));
  }
  LocalSourceRunner runner(server_.url(QStringLiteral("/") + MEDIA_ID + QStringLiteral(".mp4")));
  const DownloadResult result = DownloadEngine(engine_path(), std::nullopt, &runner)
                                    .download(request(QStringLiteral("audio"), QStringLiteral("mp3"), folder.path()));
  ASSERT_EQ(result.destinations.size(), 1) << result.destinations.join(u'\n').toStdString();
  EXPECT_TRUE(result.destination.endsWith(QStringLiteral(" [AbCdEf12345].mp3"))) << result.destination.toStdString();
  for (const QString& name : first_job) EXPECT_TRUE(QFileInfo(folder.file(name)).isFile()) << name.toStdString();
}

TEST_F(RealEngine, TheInstalledEngineKnowsEveryOptionWeBuildAndNamesOneItLacks) {
  const DownloadEngine engine(engine_path(), std::nullopt);
  DownloadRequest everything = request(QStringLiteral("video"), QStringLiteral("720p"), QStringLiteral("/tmp/x"));
  everything.audio_option = QStringLiteral("mp3");
  everything.subtitles_option = QStringLiteral("all");
  everything.thumbnail_option = QStringLiteral("jpg");
  everything.gpu_acceleration = QStringLiteral("nvidia");
  everything.youtube_cookies_from_browser_spec = QStringLiteral("firefox");
  for (const DownloadRequest& r :
       {request(QStringLiteral("audio"), QStringLiteral("mp3"), QStringLiteral("/tmp/x")), everything}) {
    const QStringList command = engine.build_command(r);
    // Cuts off the program at the front and the source at the end: of {yt-dlp, a, b, link}, mid(1,
    // 2) leaves {a, b}.
    EXPECT_EQ(first_unknown_engine_option(engine_path(), command.mid(1, command.size() - 2)), std::nullopt)
        << command.join(u' ').toStdString();
  }
  const QStringList command = engine.build_command(everything);
  QStringList with_unknown = command.mid(1, command.size() - 2);
  // The position counts: an option that takes a value would swallow a token placed right behind
  // it. Index 3 therefore has to stay a gap between two options if the start of the command
  // changes.
  with_unknown.insert(3, QStringLiteral("--velmora-not-an-option"));
  EXPECT_EQ(first_unknown_engine_option(engine_path(), with_unknown), QStringLiteral("--velmora-not-an-option"));
}

}  // namespace
}  // namespace velmora
