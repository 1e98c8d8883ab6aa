/*
 * Tests how a live channel and a set of options become a recording plan, and what happens to that
 * plan's files and processes afterwards. The plan tests compare command lines and paths as text
 * and run no backend. The file tests put small text files where a backend would leave them, then
 * check how they are found, finalised, moved or set aside. The output tests turn backend lines
 * into progress values and failure texts. The process and probe tests run a fake backend script,
 * and the last test uses sleeping Python processes, so these depend on real signals and on waiting
 * with time limits.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <csignal>
#include <functional>

#include "base/errors.h"
#include "live/recording.h"
#include "support.h"

namespace velmora {
namespace {

// Handed out by reference because the Case tables below keep the adapter as a reference member, so
// it has to outlive the table that names it.
const LivePlatformAdapter& twitch() {
  return live_platforms().get(QStringLiteral("twitch"));
}
const LivePlatformAdapter& youtube() {
  return live_platforms().get(QStringLiteral("youtube"));
}

// Key and display name differ in case on purpose: working files are named after "somename", the
// destination folder after "SomeName", so a mix-up of the two shows in the expected paths.
LiveChannel twitch_channel() {
  LiveChannel c;
  c.id = 1;
  c.platform = QStringLiteral("twitch");
  c.channel_key = QStringLiteral("somename");
  c.canonical_url = QStringLiteral("https://www.twitch.tv/somename");
  c.display_name = QStringLiteral("SomeName");
  return c;
}

// Has no display name, so the expected destination folder falls back to the channel key "@Handle".
LiveChannel youtube_channel() {
  LiveChannel c;
  c.id = 2;
  c.platform = QStringLiteral("youtube");
  c.channel_key = QStringLiteral("@Handle");
  c.canonical_url = QStringLiteral("https://www.youtube.com/@Handle/live");
  return c;
}

// A prefix of two items, which must stand unsplit and in this order before the first Streamlink
// option.
const QStringList SIDECAR{QStringLiteral("/opt/velmora"), QStringLiteral("--streamlink-sidecar")};
// For yt-dlp the leading "download:" selects which kind of progress the template is for and is not
// printed. The rest comes out as lines like "velmora-progress:1048576:524288.5:12.5%", the form
// parse_progress_line is tested with below, so the field order here and in the parser must change
// together.
const QString PROGRESS_TEMPLATE = QStringLiteral(
    "download:velmora-progress:%(progress.downloaded_bytes)s:%(progress.speed)s:%(progress._percent_str)s");

// GoogleTest builds a new fixture object for each test, so tests do not share a folder. The
// fixture only names the output and temporary folders and does not create them.
class RecordingPlanTest : public ::testing::Test {
 protected:
  // The starting point that tests change one or two fields of. Mode, quality and container stay at
  // their defaults, which the expected plans show to be a video in an mkv file. The link carries
  // other capitals and a query, so a command that simply passed it on would not match the expected
  // canonical link.
  RecordingPlanOptions options(const QString& title = QStringLiteral("Title")) const {
    RecordingPlanOptions o;
    o.url = QStringLiteral("https://twitch.tv/SomeName?ref=x");
    o.stream_id = QStringLiteral("s1");
    o.title = title;
    o.output_directory = out();
    o.yt_dlp_path = QStringLiteral("/bin/yt-dlp");
    o.streamlink_command_prefix = SIDECAR;
    o.ffmpeg_path = QStringLiteral("/bin/ffmpeg");
    o.temporary_directory = tmp();
    return o;
  }
  QString out() const { return dir_.file(QStringLiteral("out")); }
  QString tmp() const { return dir_.file(QStringLiteral("tmp")); }

  test::TempDir dir_;
};

using test::invalid_message;

// Compares whole plans. The argument lists are compared item by item, so a changed order of
// options fails just as a missing one does.
TEST_F(RecordingPlanTest, CommandLinesPerBackendModeAndContainer) {
  // Working files share one folder and therefore carry platform, channel key, title and stream id
  // in the name. The destination spreads the same facts over folders: "/Twitch/SomeName/Title
  // [s1].mkv".
  const QString t = tmp() + QStringLiteral("/twitch - somename - Title [s1]");
  const QString y = tmp() + QStringLiteral("/youtube - @Handle - Title [s1]");
  const QString link = QStringLiteral("https://www.twitch.tv/somename");
  const QString yt_link = QStringLiteral("https://www.youtube.com/@Handle/live");
  const QStringList streamlink_head =
      SIDECAR + QStringList{QStringLiteral("--no-config"), QStringLiteral("--loglevel"), QStringLiteral("info"),
                            QStringLiteral("--force"),     QStringLiteral("--progress"), QStringLiteral("force")};
  // yt-dlp is given the final name and adds ".part" itself while it downloads. That is why the
  // yt-dlp rows expect a working destination ending in ".mkv.part" but a backend final name ending
  // in ".mkv".
  auto yt_dlp_head = [&](const QString& output) {
    return QStringList{QStringLiteral("/bin/yt-dlp"),
                       QStringLiteral("--ignore-config"),
                       QStringLiteral("--no-cache-dir"),
                       QStringLiteral("--no-playlist"),
                       QStringLiteral("--newline"),
                       QStringLiteral("--progress"),
                       QStringLiteral("--progress-template"),
                       PROGRESS_TEMPLATE,
                       QStringLiteral("--ffmpeg-location"),
                       QStringLiteral("/bin/ffmpeg"),
                       QStringLiteral("--output"),
                       output};
  };
  // The question mark makes a mapping optional, so a recording without subtitles, for example,
  // does not make ffmpeg fail.
  const QStringList copy_streams{QStringLiteral("-map"), QStringLiteral("0:v?"), QStringLiteral("-map"),
                                 QStringLiteral("0:a?"), QStringLiteral("-map"), QStringLiteral("0:s?"),
                                 QStringLiteral("-c"),   QStringLiteral("copy")};
  // The position of the arguments matters to ffmpeg: "+discardcorrupt" stands before "-i" and so
  // applies to reading the input, where it drops damaged packets. The middle part follows the
  // input and so applies to the result.
  auto ffmpeg = [](const QString& in, const QStringList& middle, const QString& result) {
    return QStringList{QStringLiteral("/bin/ffmpeg"), QStringLiteral("-y"),
                       QStringLiteral("-loglevel"),   QStringLiteral("error"),
                       QStringLiteral("-fflags"),     QStringLiteral("+discardcorrupt"),
                       QStringLiteral("-i"),          in} +
           middle + QStringList{result};
  };

  struct Case {
    const char* name;
    const LivePlatformAdapter& adapter;
    LiveChannel channel;
    // Changes a fresh copy of the fixture's options, so a row states just what sets it apart and
    // cannot affect the next one.
    std::function<void(RecordingPlanOptions&)> adjust;
    // Filled by position, in the order in which the loop below compares the fields: backend,
    // command, destination, working destination, finalize command, completion source, backend
    // final name. In rows without a finalize command the completion source equals the backend
    // final name; in the others it is the ".finalizing" file that ffmpeg writes.
    RecordingCommandPlan expected;
  };
  const std::vector<Case> cases = {
      {"twitch ts: the working file itself is the result",
       twitch(),
       twitch_channel(),
       [](RecordingPlanOptions& o) { o.video_container = QStringLiteral(".TS"); },
       {QStringLiteral("streamlink"),
        streamlink_head +
            QStringList{QStringLiteral("--output"), t + QStringLiteral(".ts.part"), link, QStringLiteral("best")},
        out() + QStringLiteral("/Twitch/SomeName/Title [s1].ts"), t + QStringLiteral(".ts.part"), std::nullopt,
        t + QStringLiteral(".ts.part"), t + QStringLiteral(".ts.part")}},
      {"twitch mkv 720p: capped Streamlink, then a stream copy",
       twitch(),
       twitch_channel(),
       [](RecordingPlanOptions& o) { o.quality = QStringLiteral(" 720p "); },
       {QStringLiteral("streamlink"),
        streamlink_head + QStringList{QStringLiteral("--stream-sorting-excludes"), QStringLiteral(">720p60"),
                                      QStringLiteral("--output"), t + QStringLiteral(".mkv.part.ts"), link,
                                      QStringLiteral("best,best-unfiltered")},
        out() + QStringLiteral("/Twitch/SomeName/Title [s1].mkv"), t + QStringLiteral(".mkv.part.ts"),
        ffmpeg(t + QStringLiteral(".mkv.part.ts"), copy_streams, t + QStringLiteral(".finalizing.mkv")),
        t + QStringLiteral(".finalizing.mkv"), t + QStringLiteral(".mkv.part.ts")}},
      {"twitch audio mp3 with Streamlink",
       twitch(),
       twitch_channel(),
       [](RecordingPlanOptions& o) {
         o.mode = RecordingMode::audio;
         // A video limit must leave no trace in audio mode: the expected command has no
         // "--stream-sorting-excludes" and asks for "audio_only", then "best". If Streamlink has
         // to take "best", the "-vn" of the finalisation drops the picture.
         o.quality = QStringLiteral("1080p");
       },
       {QStringLiteral("streamlink"),
        streamlink_head + QStringList{QStringLiteral("--output"), t + QStringLiteral(".mp3.part.ts"), link,
                                      QStringLiteral("audio_only,best")},
        out() + QStringLiteral("/Twitch/SomeName/Title [s1].mp3"), t + QStringLiteral(".mp3.part.ts"),
        ffmpeg(t + QStringLiteral(".mp3.part.ts"),
               {QStringLiteral("-vn"), QStringLiteral("-c:a"), QStringLiteral("libmp3lame")},
               t + QStringLiteral(".finalizing.mp3")),
        t + QStringLiteral(".finalizing.mp3"), t + QStringLiteral(".mp3.part.ts")}},
      {"twitch mkv 720p without Streamlink: yt-dlp with a height cap",
       twitch(),
       twitch_channel(),
       [](RecordingPlanOptions& o) {
         o.quality = QStringLiteral("720p");
         // Without a Streamlink command even a Twitch channel goes to yt-dlp. The 720p limit then
         // becomes a format filter, in which "<=?" also lets through formats of unknown height and
         // the closing "/best" catches the case that nothing fits.
         o.streamlink_command_prefix.reset();
       },
       {QStringLiteral("yt-dlp"),
        yt_dlp_head(t + QStringLiteral(".mkv")) +
            QStringList{QStringLiteral("--merge-output-format"), QStringLiteral("mkv"), QStringLiteral("--format"),
                        QStringLiteral("bestvideo[height<=?720]+bestaudio/best[height<=?720]/best"), link},
        out() + QStringLiteral("/Twitch/SomeName/Title [s1].mkv"), t + QStringLiteral(".mkv.part"),
        ffmpeg(t + QStringLiteral(".mkv"), copy_streams, t + QStringLiteral(".finalizing.mkv")),
        t + QStringLiteral(".finalizing.mkv"), t + QStringLiteral(".mkv")}},
      {"youtube audio flac: yt-dlp extracts, ffmpeg converts what a stop leaves",
       youtube(),
       youtube_channel(),
       [](RecordingPlanOptions& o) {
         o.url = QStringLiteral("https://youtube.com/@Handle");
         o.mode = RecordingMode::audio;
         // Given in capitals, but expected in lower case in the yt-dlp option, the ffmpeg codec
         // and the file names.
         o.audio_format = QStringLiteral("FLAC");
         o.streamlink_command_prefix.reset();
         // An available Streamlink does not change the choice here: YouTube is still expected to
         // be recorded with yt-dlp. The next row shows the same with the command prefix left in
         // place.
         o.streamlink_path = QStringLiteral("/bin/streamlink");
       },
       {QStringLiteral("yt-dlp"),
        yt_dlp_head(y + QStringLiteral(".flac")) +
            QStringList{QStringLiteral("--extract-audio"), QStringLiteral("--audio-format"), QStringLiteral("flac"),
                        QStringLiteral("--format"), QStringLiteral("bestaudio/best"), yt_link},
        out() + QStringLiteral("/YouTube/@Handle/Title [s1].flac"), y + QStringLiteral(".flac.part"),
        ffmpeg(y + QStringLiteral(".flac"), {QStringLiteral("-vn"), QStringLiteral("-c:a"), QStringLiteral("flac")},
               y + QStringLiteral(".finalizing.flac")),
        y + QStringLiteral(".finalizing.flac"), y + QStringLiteral(".flac")}},
      {"youtube ts: no merge format, the download is the result",
       youtube(),
       youtube_channel(),
       [](RecordingPlanOptions& o) {
         o.url = QStringLiteral("https://www.youtube.com/@Handle/live");
         // A ts result needs no second step, so there is no finalize command. The completion
         // source is the name without ".part", which exists only once yt-dlp has renamed its
         // download; how a stopped one is handled is tested further down.
         o.video_container = QStringLiteral("ts");
       },
       {QStringLiteral("yt-dlp"),
        yt_dlp_head(y + QStringLiteral(".ts")) +
            QStringList{QStringLiteral("--format"), QStringLiteral("bestvideo+bestaudio/best"), yt_link},
        out() + QStringLiteral("/YouTube/@Handle/Title [s1].ts"), y + QStringLiteral(".ts.part"), std::nullopt,
        y + QStringLiteral(".ts"), y + QStringLiteral(".ts")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPlanOptions o = options();
    c.adjust(o);
    const RecordingCommandPlan plan = build_recording_plan(c.adapter, c.channel, o);
    EXPECT_EQ(plan.backend, c.expected.backend);
    EXPECT_EQ(plan.command, c.expected.command);
    EXPECT_EQ(plan.destination, c.expected.destination);
    EXPECT_EQ(plan.working_destination, c.expected.working_destination);
    EXPECT_EQ(plan.finalize_command, c.expected.finalize_command);
    EXPECT_EQ(plan.completion_source, c.expected.completion_source);
    EXPECT_EQ(plan.backend_final_name, c.expected.backend_final_name);
    // Building a plan has a side effect: it creates the destination's folder and the temporary
    // folder. A backend can then write at once, and callers must not take the function for a pure
    // computation.
    EXPECT_TRUE(QFileInfo(QFileInfo(plan.destination).path()).isDir());
    EXPECT_TRUE(QFileInfo(tmp()).isDir());
  }
}

// Runs each quality through both backends with otherwise equal options, because the two express a
// limit in different ways.
TEST_F(RecordingPlanTest, QualityTranslation) {
  struct Case {
    QString quality;
    QString yt_dlp_format;
    QStringList streamlink_tail;  // options, then the quality after the link
  };
  // An empty quality and the two words for the best one set no limit. "1080p60" gives yt-dlp the
  // height 1080, while Streamlink is told to exclude everything above 1080p60; "720p" became
  // ">720p60" in the test above, so a missing frame rate counts as 60. "best-unfiltered" is the
  // way out when the exclusion leaves no stream. "worst" and "99p" reach both backends unchanged,
  // so "99p" is not treated as a height limit.
  const std::vector<Case> cases = {
      {QStringLiteral(""), QStringLiteral("bestvideo+bestaudio/best"), {QStringLiteral("best")}},
      {QStringLiteral("Beste verfügbar"), QStringLiteral("bestvideo+bestaudio/best"), {QStringLiteral("best")}},
      {QStringLiteral("MAXIMUM"), QStringLiteral("bestvideo+bestaudio/best"), {QStringLiteral("best")}},
      {QStringLiteral("1080p60"),
       QStringLiteral("bestvideo[height<=?1080]+bestaudio/best[height<=?1080]/best"),
       {QStringLiteral("--stream-sorting-excludes"), QStringLiteral(">1080p60"),
        QStringLiteral("best,best-unfiltered")}},
      {QStringLiteral("worst"), QStringLiteral("worst"), {QStringLiteral("worst")}},
      {QStringLiteral("99p"), QStringLiteral("99p"), {QStringLiteral("99p")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality.toStdString());
    RecordingPlanOptions o = options();
    o.quality = c.quality;
    const auto streamlink = build_recording_plan(twitch(), twitch_channel(), o);
    QStringList tail;
    // Finds the value of "--progress", the last item of the fixed head. The search compares whole
    // items, so the earlier "--force" does not match.
    const qsizetype force_at = streamlink.command.indexOf(QStringLiteral("force"));
    for (qsizetype i = force_at + 1; i < streamlink.command.size(); ++i) {
      const QString& item = streamlink.command[i];
      // With "--output", file, link, "best" at positions 10 to 13, i goes from 10 to 12 here and
      // the loop's own step takes it to 13, so just the quality is added to the tail.
      if (item == u"--output") {
        i += 2;  // the working file and the link
        continue;
      }
      tail << item;
    }
    EXPECT_EQ(tail, c.streamlink_tail);
    o.streamlink_command_prefix.reset();
    const auto yt = build_recording_plan(twitch(), twitch_channel(), o);
    // If "--format" were absent, indexOf would give -1 and this would read item 0, the program
    // path, which fails the comparison instead of reading outside the list.
    EXPECT_EQ(yt.command.at(yt.command.indexOf(QStringLiteral("--format")) + 1), c.yt_dlp_format);
  }
}

// Checks that bad options are refused with an exact message before any plan is returned. The
// messages are part of the expected behaviour, so rewording one means changing its row.
TEST_F(RecordingPlanTest, RefusedPlans) {
  struct Case {
    const char* name;
    const LivePlatformAdapter& adapter;
    std::function<void(RecordingPlanOptions&)> adjust;
    QString message;
  };
  const std::vector<Case> cases = {
      {"quality with a line break", twitch(), [](RecordingPlanOptions& o) { o.quality = QStringLiteral("best\nx"); },
       QStringLiteral("Live quality selector is invalid")},
      {"extension too short", twitch(), [](RecordingPlanOptions& o) { o.video_container = QStringLiteral(".m"); },
       QStringLiteral("Output format contains an invalid extension")},
      {"extension with a path", twitch(),
       [](RecordingPlanOptions& o) {
         o.mode = RecordingMode::audio;
         // The extension ends up in the names of the working, finalised and destination files, so
         // a separator in it would move them to another folder. It is refused rather than cleaned,
         // unlike a title.
         o.audio_format = QStringLiteral("../mp3");
       },
       QStringLiteral("Output format contains an invalid extension")},
      {"extension too long", twitch(), [](RecordingPlanOptions& o) { o.video_container = QStringLiteral("matroska1"); },
       QStringLiteral("Output format contains an invalid extension")},
      {"blank prefix item", twitch(),
       [](RecordingPlanOptions& o) {
         // One blank item spoils the whole prefix. It is neither dropped nor skipped, and the plan
         // does not fall back to yt-dlp as it does when no prefix is set.
         o.streamlink_command_prefix = QStringList{QStringLiteral("velmora"), QStringLiteral(" ")};
       },
       QStringLiteral("Streamlink command contains an invalid argv item")},
      {"prefix item with a line break", twitch(),
       [](RecordingPlanOptions& o) { o.streamlink_command_prefix = QStringList{QStringLiteral("velmora\n--x")}; },
       QStringLiteral("Streamlink command contains an invalid argv item")},
      {"empty prefix", twitch(), [](RecordingPlanOptions& o) { o.streamlink_command_prefix = QStringList{}; },
       QStringLiteral("Streamlink command contains an invalid argv item")},
      {"no ffmpeg for a Streamlink mkv falls back to yt-dlp, which needs it too", twitch(),
       [](RecordingPlanOptions& o) { o.ffmpeg_path.reset(); },
       QStringLiteral("Live recording with yt-dlp needs ffmpeg, which was not found")},
      {"recognised-only platform", live_platforms().get(QStringLiteral("facebook")), [](RecordingPlanOptions&) {},
       QStringLiteral("No public recording backend is available for Facebook Live")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPlanOptions o = options();
    c.adjust(o);
    // Every row uses the Twitch channel, also the one for Facebook, so that refusal has to come
    // from the adapter and not from the channel.
    EXPECT_EQ(invalid_message([&] { build_recording_plan(c.adapter, twitch_channel(), o); }), c.message);
  }
  // A Streamlink ".ts" recording needs no ffmpeg at all.
  RecordingPlanOptions o = options();
  o.ffmpeg_path.reset();
  // With the default mkv container the same missing ffmpeg is refused in the table above, because
  // that container needs the finalisation step.
  o.video_container = QStringLiteral("ts");
  EXPECT_EQ(build_recording_plan(twitch(), twitch_channel(), o).backend, QStringLiteral("streamlink"));
}

// Follows names from a single cleaned piece to full paths, then to the escaped form in the
// command, the length limit and the fallbacks. The name on disk and the name in the command may
// differ, and both are checked.
TEST_F(RecordingPlanTest, NamesAreSafeShortAndEscapedForEachBackend) {
  struct Piece {
    QString input, expected;
  };
  // Forbidden characters are replaced one for one, so h>"i becomes h__i, while a run of spaces
  // shrinks to one and blanks and dots at the ends go. Device names reserved by Windows get an
  // underscore whatever their case, but only as the whole piece, so "console" stays. What is empty
  // after cleaning becomes the fallback, and 130 characters are cut to 120.
  for (const Piece& p : std::vector<Piece>{
           {QStringLiteral(" a/b\\c: d*e?f|g<h>\"i. "), QStringLiteral("a_b_c_ d_e_f_g_h__i")},
           {QStringLiteral("tab\there\nand   spaces"), QStringLiteral("tab_here_and spaces")},
           {QStringLiteral("con"), QStringLiteral("_con")},
           {QStringLiteral("Lpt9"), QStringLiteral("_Lpt9")},
           {QStringLiteral("console"), QStringLiteral("console")},
           {QStringLiteral(" .. "), QStringLiteral("fallback")},
           {QString(130, u'x'), QString(120, u'x')},
       }) {
    EXPECT_EQ(safe_path_piece(p.input, QStringLiteral("fallback")), p.expected) << p.input.toStdString();
  }

  // A title with slashes and a trailing dot, and a streamer called con.
  LiveChannel con = twitch_channel();
  con.display_name = QStringLiteral("con");
  auto plan = build_recording_plan(twitch(), con, options(QStringLiteral("Part 1/2: live...")));
  EXPECT_EQ(plan.destination, out() + QStringLiteral("/Twitch/_con/Part 1_2_ live [s1].mkv"));

  // Template characters reach the backends escaped, the files keep them.
  plan = build_recording_plan(twitch(), twitch_channel(), options(QStringLiteral("{a} 100%")));
  EXPECT_TRUE(plan.working_destination.endsWith(QStringLiteral("/twitch - somename - {a} 100% [s1].mkv.part.ts")));
  // Streamlink reads braces in its output path as template fields, so they are doubled in the
  // argument and come out single in the file name. The plan's working destination must hold the
  // single form, or the recording would not be found afterwards.
  EXPECT_TRUE(plan.command.contains(tmp() + QStringLiteral("/twitch - somename - {{a}} 100% [s1].mkv.part.ts")));
  // For yt-dlp it is the other way round: "%(id)s" would be replaced by the video's id, so the
  // percent sign is doubled and the braces stay as they are.
  RecordingPlanOptions o = options(QStringLiteral("{a} 100%(id)s"));
  o.streamlink_command_prefix.reset();
  plan = build_recording_plan(twitch(), twitch_channel(), o);
  EXPECT_TRUE(plan.command.contains(tmp() + QStringLiteral("/twitch - somename - {a} 100%%(id)s [s1].mkv")));

  // A long title of multi-byte characters is cut so that the longest working
  // name stays within the limit and keeps its stream id and extensions.
  plan = build_recording_plan(twitch(), twitch_channel(), options(QString(119, QChar(0x00E4)) + QStringLiteral("🎮")));
  // The title has 119 letters of two UTF-8 bytes and an emoji of four, 242 bytes before platform,
  // key, stream id and extensions are added. In UTF-16 it is 121 units long, so a plain cut after
  // 120 would split the emoji's surrogate pair.
  for (const QString& path : {plan.working_destination, *plan.completion_source, plan.destination}) {
    const QString name = QFileInfo(path).fileName();
    // The limit counts UTF-8 bytes, not characters; the length of the QString would be about half
    // as large here and hide a name that is too long.
    EXPECT_LE(name.toUtf8().size(), MAX_RECORDING_FILE_NAME_BYTES) << name.toStdString();
    EXPECT_TRUE(name.contains(QStringLiteral("[s1]"))) << name.toStdString();
  }
  EXPECT_TRUE(plan.working_destination.endsWith(QStringLiteral(" [s1].mkv.part.ts")));

  // Fallbacks, and a restarted recording keeps its destination.
  LiveChannel bare = twitch_channel();
  bare.display_name.reset();
  // With no title and no display name the channel key stands in for the title, and a stream id of
  // blanks becomes "stream", which gives "somename [stream]" in the working name.
  o = options(QString());
  o.stream_id = QStringLiteral("  ");
  // Only the destination is taken over as it stands, and its folder is created. The working file
  // is still named from the current channel, title and stream id.
  o.existing_destination = dir_.file(QStringLiteral("kept/Earlier name [s1].mkv"));
  plan = build_recording_plan(twitch(), bare, o);
  EXPECT_EQ(plan.destination, dir_.file(QStringLiteral("kept/Earlier name [s1].mkv")));
  EXPECT_TRUE(QFileInfo(dir_.file(QStringLiteral("kept"))).isDir());
  EXPECT_EQ(QFileInfo(plan.working_destination).fileName(),
            QStringLiteral("twitch - somename - somename [stream].mkv.part.ts"));

  // Without a temporary folder the working files go below the output folder.
  o = options();
  o.temporary_directory.reset();
  plan = build_recording_plan(twitch(), twitch_channel(), o);
  EXPECT_EQ(QFileInfo(plan.working_destination).path(), out() + QStringLiteral("/.in-progress"));
}

// Feeds single lines of backend output to the parser: the template lines yt-dlp is told to print,
// ordinary download lines with a rate, and lines that must not count as progress.
TEST(RecordingOutput, ProgressLines) {
  struct Case {
    QString line;
    // An empty optional means the line is no progress line at all. A RecordingProgress without
    // values means it is one but none of its figures could be used, so the two must not be merged.
    std::optional<RecordingProgress> expected;
  };
  // The expected values are bytes, bytes per second and percent. A byte count is cut, not rounded,
  // so 2047.9 gives 2047, and 1e300 or -5 gives none while the other fields still count. Units
  // with an "i" use 1024 and the others 1000: 2.5 MiB/s is 2.5 * 1048576 = 2621440, and 3 kb/s is
  // 3000. The "Written 1.00 MiB" of a download line does not become a byte count, and kbits/s is
  // not read as a rate.
  const std::vector<Case> cases = {
      {QStringLiteral("velmora-progress:1048576:524288.5:12.5%"), RecordingProgress{1048576, 524288.5, 12.5}},
      {QStringLiteral("  [download] velmora-progress:2047.9:NA: 99.0%  "), RecordingProgress{2047, std::nullopt, 99.0}},
      {QStringLiteral("velmora-progress:NA:NA:NA"), RecordingProgress{}},
      {QStringLiteral("velmora-progress:none:Unknown:"), RecordingProgress{}},
      {QStringLiteral("velmora-progress:abc:12"), RecordingProgress{std::nullopt, 12.0, std::nullopt}},
      {QStringLiteral("velmora-progress:1e300:12"), RecordingProgress{std::nullopt, 12.0, std::nullopt}},
      {QStringLiteral("velmora-progress:-5:NA"), RecordingProgress{}},
      {QStringLiteral("[download] Written 1.00 MiB (2s @ 2.5 MiB/s)"),
       RecordingProgress{std::nullopt, 2621440.0, std::nullopt}},
      {QStringLiteral("[download]  45.0% at 3 kb/s"), RecordingProgress{std::nullopt, 3000.0, 45.0}},
      {QStringLiteral("rate 1.5 GB/s"), RecordingProgress{std::nullopt, 1.5e9, std::nullopt}},
      {QStringLiteral("12 B/s"), RecordingProgress{std::nullopt, 12.0, std::nullopt}},
      // Rates below zero, beyond any double or with a unit of no rank are no rates.
      {QStringLiteral("velmora-progress:5:-2.5:10%"), RecordingProgress{5, std::nullopt, 10.0}},
      {QStringLiteral("velmora-progress:5:1:") + QString(400, u'9'), RecordingProgress{5, 1.0, std::nullopt}},
      {QString(400, u'9') + QStringLiteral(" KiB/s"), RecordingProgress{}},
      {QStringLiteral("[download] 5 iB/s"), std::nullopt},
      {QStringLiteral("frame=  250 size=     256kB bitrate= 209.6kbits/s"), std::nullopt},
      {QStringLiteral("[cli][info] Opening stream: 1080p60 (hls)"), std::nullopt},
      {QString(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    EXPECT_EQ(parse_progress_line(c.line), c.expected);
  }
}

// Covers two kinds of text: the technical one built from the backend's last lines and exit code,
// and the German one shown to the user, which does not repeat the technical cause.
TEST(RecordingOutput, FailureTextsAndPublicExplanations) {
  struct Case {
    QStringList lines;
    qint64 code;
    QString expected;
  };
  // A line that reports an error wins over later lines, whatever its case; without one, the last
  // line that is not blank is used, and without any lines the code alone. The query of a link is
  // replaced by a marker. Code 4294967295 is shown as -1, its value as a signed 32-bit number.
  // Long text is cut to 800 characters, 6 for "ERROR " and 794 times x, before the exit code is
  // added, so the code is never cut off.
  const std::vector<Case> cases = {
      {{QStringLiteral("error: Unable to open URL: https://cdn.example/live.m3u8?sig=abc&token=x (403)"),
        QStringLiteral("[cli][info] Closing")},
       1,
       QStringLiteral("error: Unable to open URL: https://cdn.example/live.m3u8?<redacted> (403) (exit code 1)")},
      {{QStringLiteral("first"), QStringLiteral("last words"), QStringLiteral("  ")},
       4294967295LL,
       QStringLiteral("last words (exit code -1)")},
      {{}, 2, QStringLiteral("Live backend exited with code 2")},
      {{QStringLiteral("No Playable Streams found"), QStringLiteral("bye")},
       1,
       QStringLiteral("No Playable Streams found (exit code 1)")},
      {{QStringLiteral("ERROR ") + QString(900, u'x')},
       1,
       QStringLiteral("ERROR ") + QString(794, u'x') + QStringLiteral(" (exit code 1)")},
  };
  for (const Case& c : cases) EXPECT_EQ(backend_failure_text(c.lines, c.code), c.expected);

  // The cause is recognised by its wording regardless of case. Changing the internal message
  // therefore also changes which explanation the user gets.
  EXPECT_TRUE(public_stop_failure_message(QStringLiteral("Finalisation Could Not Start: x"), QStringLiteral("/a.mkv"))
                  .startsWith(QStringLiteral("Die Verarbeitung der Aufnahme konnte nicht gestartet werden.")));
  EXPECT_TRUE(
      public_stop_failure_message(QStringLiteral("Stopped recording could not be saved: x"), QString())
          .startsWith(QStringLiteral("Die fertige Aufnahme konnte nicht in den Zielordner verschoben werden.")));
  // An unknown cause gets the general explanation, in which the format is the destination's
  // extension in capitals. The bracketed number in the name plays no part.
  EXPECT_EQ(public_stop_failure_message(QStringLiteral("broken pipe"), QStringLiteral("/x/a [1].mkv")),
            QStringLiteral("Die Aufnahme konnte nicht als MKV gespeichert werden. Die ursprüngliche Aufnahme bleibt im "
                           "Temp-Ordner erhalten. Technische Details stehen unter Einstellungen > Log."));
  // Without an extension there is no format to name, so the neutral word "Zieldatei" takes its
  // place.
  EXPECT_TRUE(public_stop_failure_message(QStringLiteral("x"), QStringLiteral("/x/noext"))
                  .startsWith(QStringLiteral("Die Aufnahme konnte nicht als Zieldatei gespeichert")));
}

// The steps build on each other: the first move fills the destination that the second one must
// leave alone, and the second uses up the source that the last part expects to be missing.
TEST_F(RecordingPlanTest, MovingIntoPlaceNeverReplacesAFinishedFile) {
  const QString source = dir_.file(QStringLiteral("tmp/a.mkv.part"));
  const QString destination = dir_.file(QStringLiteral("new/folder/Title [s1].mkv"));
  test::write_text(source, QStringLiteral("first"));
  // Plays a leftover of an interrupted move beside the destination. It must neither stop the new
  // move nor end up as its content.
  test::write_text(destination + QStringLiteral(".moving"), QStringLiteral("stale"));
  EXPECT_EQ(move_into_place(source, destination), destination);
  EXPECT_EQ(test::read_text(destination), QStringLiteral("first"));
  EXPECT_FALSE(QFileInfo::exists(source));
  EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral(".moving")));

  test::write_text(source, QStringLiteral("second"));
  // The name is taken now, so the counter goes in before the extension. Callers have to go on with
  // the returned path, since it can differ from the one they asked for.
  const QString second = move_into_place(source, destination);
  EXPECT_EQ(second, dir_.file(QStringLiteral("new/folder/Title [s1] (2).mkv")));
  EXPECT_EQ(test::read_text(destination), QStringLiteral("first"));
  EXPECT_EQ(test::read_text(second), QStringLiteral("second"));

  // Moving a file onto itself leaves it in place and does not count the file as its own rival,
  // which would give it a "(2)".
  EXPECT_EQ(move_into_place(destination, destination), destination);
  // A missing source is an error even when both paths are equal, so the shortcut for equal paths
  // must come after the check that the file exists. The error names the source, not the
  // destination.
  for (const auto& [from, to] : std::vector<std::pair<QString, QString>>{
           {source, destination}, {dir_.file(QStringLiteral("none.mkv")), dir_.file(QStringLiteral("none.mkv"))}}) {
    try {
      move_into_place(from, to);
      ADD_FAILURE() << "moved a missing file";
    } catch (const NotFound& error) {
      EXPECT_EQ(error.message(), QStringLiteral("Recording output is missing: ") + from);
    }
  }
}

// Walks through the life of the working files in one shared temporary folder. Later steps rely on
// files written or moved by earlier ones, so the order of the blocks matters.
TEST_F(RecordingPlanTest, WhatTheBackendLeftIsFoundSizedFinalisedAndKept) {
  // yt-dlp in audio mode stops with "<name>.<format extension>.part".
  RecordingPlanOptions o = options();
  o.streamlink_command_prefix.reset();
  o.mode = RecordingMode::audio;
  o.audio_format = QStringLiteral("mp3");
  const RecordingCommandPlan audio = build_recording_plan(twitch(), twitch_channel(), o);
  const QString stem = tmp() + QStringLiteral("/twitch - somename - Title [s1]");
  // Nothing recorded yet is a normal state: no path and size 0, not an error.
  EXPECT_EQ(find_recording_output(audio), std::nullopt);
  EXPECT_EQ(recording_output_size(audio), 0);
  test::write_text(stem + QStringLiteral(".mp4.part"), QStringLiteral("12345"));
  // Starts with the same stem, but a counter follows where the extension should begin, so a search
  // by prefix alone would wrongly take it for this plan's output.
  test::write_text(stem + QStringLiteral(" (2).mp4.part"), QStringLiteral("other attempt, not ours"));
  EXPECT_EQ(find_recording_output(audio), stem + QStringLiteral(".mp4.part"));
  EXPECT_EQ(recording_output_size(audio), 5);
  // The plan's own command expects the converted ".mp3" as input. Since only the stopped
  // ".mp4.part" exists, the command is rebuilt around the file that was found.
  auto finalize = finalize_command_for(audio);
  ASSERT_TRUE(finalize);
  EXPECT_EQ(finalize->at(finalize->indexOf(QStringLiteral("-i")) + 1), stem + QStringLiteral(".mp4.part"));
  // The stopped download has not been converted yet, so the encoder has to stay in the command.
  EXPECT_EQ(finalize->at(finalize->indexOf(QStringLiteral("-c:a")) + 1), QStringLiteral("libmp3lame"));

  // A restart moves the earlier attempt aside under the next free counter.
  const QStringList moved = set_aside_earlier_attempt(audio);
  // The counter 2 is already used by the other attempt, so 3 is the first free one. It is placed
  // before ".mp4.part", which also keeps the file from being found as this plan's output again.
  EXPECT_EQ(moved, QStringList{stem + QStringLiteral(" (3).mp4.part")});
  EXPECT_EQ(test::read_text(stem + QStringLiteral(" (3).mp4.part")), QStringLiteral("12345"));
  EXPECT_EQ(find_recording_output(audio), std::nullopt);
  EXPECT_TRUE(set_aside_earlier_attempt(audio).isEmpty());

  // After a normal end yt-dlp has converted already: the finalisation only copies.
  test::write_text(stem + QStringLiteral(".mp3"), QStringLiteral("done"));
  finalize = finalize_command_for(audio);
  EXPECT_EQ(finalize->at(finalize->indexOf(QStringLiteral("-i")) + 1), stem + QStringLiteral(".mp3"));
  // Encoding the finished mp3 a second time would cost quality and time for nothing, so the codec
  // is swapped for a plain copy.
  EXPECT_EQ(finalize->at(finalize->indexOf(QStringLiteral("-c:a")) + 1), QStringLiteral("copy"));

  // yt-dlp ".ts": a stopped download is moved as it is.
  o.mode = RecordingMode::video;
  o.video_container = QStringLiteral("ts");
  const RecordingCommandPlan ts = build_recording_plan(twitch(), twitch_channel(), o);
  test::write_text(stem + QStringLiteral(".ts.part"), QStringLiteral("transport"));
  // The completion source ends in ".ts" and does not exist; the move has to accept the ".ts.part"
  // that a stop leaves and drop the ".part" in the destination.
  const QString placed = move_recording_into_place(ts);
  EXPECT_EQ(placed, out() + QStringLiteral("/Twitch/SomeName/Title [s1].ts"));
  EXPECT_EQ(test::read_text(placed), QStringLiteral("transport"));
  // Clearing up after a save leaves other attempts' files alone.
  test::write_text(stem + QStringLiteral(".ts"), QStringLiteral("renamed by the backend"));
  // The returned list names exactly what was deleted, here the file written after the move.
  EXPECT_EQ(remove_recording_output(ts), QStringList{stem + QStringLiteral(".ts")});
  EXPECT_TRUE(QFileInfo::exists(stem + QStringLiteral(" (2).mp4.part")));

  // Streamlink with finalisation: working and finalised files are set aside together.
  const RecordingCommandPlan mkv = build_recording_plan(twitch(), twitch_channel(), options());
  test::write_text(mkv.working_destination, QStringLiteral("raw"));
  test::write_text(*mkv.completion_source, QStringLiteral("half"));
  // The working file is where the plan expects it, so the planned command comes back unchanged.
  EXPECT_EQ(finalize_command_for(mkv), mkv.finalize_command);
  // Counter 2 is free here although "(2).mp4.part" exists, because full names are compared. Both
  // files get the same counter, so they can still be recognised as one attempt.
  EXPECT_EQ(set_aside_earlier_attempt(mkv),
            (QStringList{stem + QStringLiteral(" (2).mkv.part.ts"), stem + QStringLiteral(" (2).finalizing.mkv")}));
  // A plan with finalisation never moves the raw recording as the result.
  test::write_text(mkv.working_destination, QStringLiteral("raw"));
  // Both earlier files were set aside, so only the new raw one exists. Reporting a missing output
  // is right, since the raw transport stream would otherwise be saved under an mkv name.
  EXPECT_THROW(move_recording_into_place(mkv), NotFound);
}

// ---------------------------------------------------------------- processes

bool process_alive(qint64 pid) {
  // Signal 0 delivers nothing and only checks whether the process id can be signalled. An ended
  // process that its parent has not collected yet still counts as existing, so callers wait for
  // the answer to change instead of asking once.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// Polls every 20 ms, 50 times a second, so the default of 20 seconds makes 1000 rounds. An empty
// result means the process was still running at the end, not that it failed.
std::optional<int> wait_exit(RunningProcess& process, QStringList* lines = nullptr, int seconds = 20) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (lines) *lines += process.drain_lines();
    if (const auto code = process.poll()) {
      // Lines can arrive between the drain above and the moment the exit is seen. Without this
      // second drain the last ones, often the error text, would be missing.
      if (lines) *lines += process.drain_lines();
      return code;
    }
    QThread::msleep(20);
  }
  return std::nullopt;
}

// Follows one process from start to exit code and on to the failure text, then checks the two ways
// in which a start is refused.
TEST(ProcessLauncher, ReadsLinesWithoutWaitingAndRefusesBadCommands) {
  PopenProcessLauncher launcher;
  auto process = launcher.start({test::fake_program(QStringLiteral("fake_streamlink.py")), QStringLiteral("lines")});
  QStringList lines;
  EXPECT_EQ(wait_exit(*process, &lines), 3);
  EXPECT_EQ(lines, (QStringList{QStringLiteral("[cli][info] Opening stream: 1080p60 (hls)"),
                                QStringLiteral("[download] Written 1.00 MiB (2s @ 512.00 KiB/s)"),
                                QStringLiteral("velmora-progress:1048576:524288.5:12.5%"),
                                QStringLiteral("error: no playable streams found on "
                                               "https://cdn.example/x.m3u8?sig=secret")}));
  // Draining hands over each line once, so nothing is left after wait_exit has collected them.
  EXPECT_TRUE(process->drain_lines().isEmpty());
  process->terminate();  // nothing to do for an ended process
  EXPECT_EQ(process->poll(), 3);
  EXPECT_EQ(backend_failure_text(lines, 3),
            QStringLiteral("error: no playable streams found on https://cdn.example/x.m3u8?<redacted> (exit code 3)"));

  EXPECT_EQ(invalid_message([&] { launcher.start({}); }), QStringLiteral("Recording command must not be empty"));
  try {
    // A missing program has to show up as an exception from start itself; no process object comes
    // back that could later report an exit code.
    launcher.start({QStringLiteral("velmora-no-such-backend"), QStringLiteral("x")});
    ADD_FAILURE() << "started a missing program";
  } catch (const NotFound& error) {
    EXPECT_EQ(error.message(), QStringLiteral("Live recording backend is missing: velmora-no-such-backend"));
  }
}

// Uses two processes at once: one with a child of its own, and one that, as its mode is called,
// does not give in to a polite request.
TEST(ProcessLauncher, TerminateEndsTheWholeTreeAndKillsWhatIgnoresIt) {
  test::TempDir dir;
  PopenProcessLauncher launcher(SystemProcessRunner::instance(), std::chrono::milliseconds(500));
  // The script in "tree" mode writes its child's process id here, the only way for the test to
  // learn it.
  const QString pid_file = dir.file(QStringLiteral("child.pid"));
  auto tree =
      launcher.start({test::fake_program(QStringLiteral("fake_streamlink.py")), QStringLiteral("tree"), pid_file});
  auto stubborn =
      launcher.start({test::fake_program(QStringLiteral("fake_streamlink.py")), QStringLiteral("stubborn")});
  QStringList tree_lines, stubborn_lines;
  // Two interpreters starting at once: slow on a loaded machine. What they
  // said is checked right below.
  static_cast<void>(QTest::qWaitFor(
      [&] {
        tree_lines += tree->drain_lines();
        stubborn_lines += stubborn->drain_lines();
        return !tree_lines.isEmpty() && !stubborn_lines.isEmpty();
      },
      60000));
  // Both must have reported before terminate is called. Otherwise the child might not have been
  // started, or its id not yet written, and the test would prove nothing.
  ASSERT_EQ(tree_lines, QStringList{QStringLiteral("ready")});
  ASSERT_EQ(stubborn_lines, QStringList{QStringLiteral("ready")});
  // Text that is no number turns into 0. That must be ruled out, since signalling process id 0
  // addresses the test's own process group, which would look alive for good.
  const qint64 child = test::read_text(pid_file).toLongLong();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_alive(child));

  tree->terminate();
  stubborn->terminate();
  EXPECT_EQ(tree->poll(), std::nullopt);  // terminate never waits
  EXPECT_TRUE(wait_exit(*tree).has_value());
  // Any exit code will do; what counts is that the process is gone within the 20 seconds of
  // wait_exit.
  EXPECT_TRUE(wait_exit(*stubborn).has_value());
  // The grandchild went with its parent.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !process_alive(child); }, 30000)) << "the grandchild outlived its parent";
}

// A probe reports trouble in its result: a slow program, an unusable link, an unsupported platform
// and a missing program all give the status Error, where the launcher above throws for a missing
// program.
TEST(ProbeRunner, ClassifiesAnswersAndTurnsFailuresIntoErrors) {
  PublicYtDlpProbeRunner runner(test::fake_program(QStringLiteral("fake_streamlink.py")));
  const LiveProbeResult live = runner.probe(twitch(), QStringLiteral("https://www.twitch.tv/somename"));
  EXPECT_EQ(live.status, LiveProbeStatus::Live);
  EXPECT_EQ(live.stream_id, QStringLiteral("abc123"));
  EXPECT_EQ(live.title, QStringLiteral("Evening stream"));

  // The short limit applies to this runner alone, so the other probes keep the default. The 800 ms
  // appear in the diagnostic as 0.8 seconds, which also checks that fractions are not rounded
  // away.
  PublicYtDlpProbeRunner slow(test::fake_program(QStringLiteral("fake_streamlink.py")), SystemProcessRunner::instance(),
                              std::chrono::milliseconds(800));
  const LiveProbeResult timed_out = slow.probe(twitch(), QStringLiteral("https://www.twitch.tv/slowchannel"));
  EXPECT_EQ(timed_out.status, LiveProbeStatus::Error);
  EXPECT_EQ(timed_out.diagnostic, QStringLiteral("Live probe timed out after 0.8 seconds"));

  // "videos" stands where a channel name would be, but is not accepted as one. The diagnostic must
  // carry some text, whose wording is left open.
  const LiveProbeResult bad_link = runner.probe(twitch(), QStringLiteral("https://www.twitch.tv/videos"));
  EXPECT_EQ(bad_link.status, LiveProbeStatus::Error);
  EXPECT_TRUE(bad_link.diagnostic.has_value() && !bad_link.diagnostic->isEmpty());

  const LiveProbeResult not_supported =
      runner.probe(live_platforms().get(QStringLiteral("instagram")), QStringLiteral("https://www.instagram.com/x"));
  EXPECT_EQ(not_supported.status, LiveProbeStatus::Error);

  PublicYtDlpProbeRunner missing(QStringLiteral("/nonexistent/velmora/yt-dlp"));
  EXPECT_EQ(missing.probe(twitch(), QStringLiteral("https://www.twitch.tv/somename")).status, LiveProbeStatus::Error);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A program a killed run's recorder started (yt-dlp's ffmpeg) outlives it and
// keeps writing the working file; the next start ends it before it touches
// the files, and leaves programs of other recordings alone.
TEST(LeftoverWriters, OnlyThoseWritingThisRecordingAreEnded) {
  test::TempDir dir;
  RecordingCommandPlan plan;
  plan.backend = QStringLiteral("yt-dlp");
  // Filled by hand rather than by build_recording_plan: the working and final names are enough
  // here to tell this recording's writers from others.
  plan.backend_final_name = dir.file(QStringLiteral("kick - gamma - show [b1].mkv"));
  plan.working_destination = plan.backend_final_name + QStringLiteral(".part");
  // Starts a process that only sleeps and never touches the file. The output path is an extra
  // argument, there to be seen in the command line.
  auto writer = [](const QString& output) {
    auto process = std::make_unique<QProcess>();
    // The system's interpreter itself: a version manager's launcher would
    // pass through helper processes that show the same arguments for a while.
    process->start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-c"), QStringLiteral("import time; time.sleep(30)"), output});
    EXPECT_TRUE(process->waitForStarted(30000));
    // Leftover writers are found by their command lines: this one counts once
    // its own shows the output.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return test::read_text(QStringLiteral("/proc/%1/cmdline").arg(process->processId())).contains(output); },
        30000))
        << "the writer's command line never showed " << output.toStdString();
    return process;
  };
  // The path follows a "file:" prefix here, so the search must also recognise it inside an
  // argument and not just as a whole one.
  auto leftover = writer(QStringLiteral("file:") + plan.working_destination);
  auto other = writer(dir.file(QStringLiteral("kick - delta - show [b2].mkv.part")));

  // The result is the number of processes ended: the leftover counts, the one for "[b2]" in the
  // same folder does not.
  EXPECT_EQ(end_leftover_writers(plan), 1);
  EXPECT_TRUE(leftover->waitForFinished(30000));
  EXPECT_EQ(other->state(), QProcess::Running);
  // A second call finds nothing more to end, so calling it again before a restart does no harm.
  EXPECT_EQ(end_leftover_writers(plan), 0);
  // Ends the remaining sleeper explicitly, as it would otherwise still be running when its
  // QProcess is destroyed.
  other->kill();
  other->waitForFinished(30000);
}

}  // namespace
}  // namespace velmora
