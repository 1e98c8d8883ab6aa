/*
 * Checks a yt-dlp based download engine from the request down to the finished file. The early
 * tests are tables: a case starts from a valid audio request, edits a few fields through a lambda,
 * and compares the refusal message, the argument list or the parsed line with a fixed expectation.
 * The later tests run the engine against a scripted fake of yt-dlp: a JSON scenario says what it
 * prints, which files it writes and how it exits, and the test then looks at the result, the
 * progress updates seen and the calls the fake counted. Environment variables and files on disk
 * have to be in place before the engine is asked for a command or a download, because cookie
 * lookup and output search depend on them.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>
#include <functional>

#include "base/errors.h"
#include "base/event_flag.h"
#include "engine/engine.h"
#include "fake_yt_dlp.h"
#include "support.h"

namespace velmora {
namespace {

using test::FakeYtDlp;
using test::ScopedEnv;
using test::TempDir;

// Compared as plain text in the command tests; nothing here creates or runs it. The runs against
// the fake pass an empty path instead, which leaves --ffmpeg-location out of the command.
const QString FFMPEG = QStringLiteral("/opt/ffmpeg/bin/ffmpeg");
// The site matters as well as the syntax: browser cookies are expected for this link and for
// search text but not for a Reddit link, and restricted errors get an extra prefix for YouTube
// sources. Changing the default to another site would alter what the cookie and failure tests
// check.
const QString YOUTUBE_LINK = QStringLiteral("https://www.youtube.com/watch?v=abcDEF12345");

// Sets just the four basic fields and leaves the option fields alone, so validation has to derive
// them from the media type. Tests that run the engine must replace the output folder, which is a
// fixed text here and not a folder made for the test.
DownloadRequest audio_request(const QString& format = QStringLiteral("mp3"), const QString& source = YOUTUBE_LINK) {
  DownloadRequest request;
  request.source = source;
  request.media_type = QStringLiteral("audio");
  request.format_or_quality = format;
  request.output_directory = QStringLiteral("/srv/media/temp");
  return request;
}

// Replaces media type and quality together, since the two are validated as a pair: keeping "mp3"
// from the audio request would give a video request with a format that is not in the list of video
// qualities.
DownloadRequest video_request(const QString& quality = QStringLiteral("480p")) {
  DownloadRequest request = audio_request();
  request.media_type = QStringLiteral("video");
  request.format_or_quality = quality;
  return request;
}

// Finds the first place where the value directly follows the option and returns the option's
// index, or -1. Stopping at i + 1 < size keeps the second lookup in range, and because the index
// type is signed, an empty or one-element list skips the loop and gives -1.
qsizetype index_of_pair(const QStringList& args, const QString& option, const QString& value) {
  for (qsizetype i = 0; i + 1 < args.size(); ++i) {
    if (args.at(i) == option && args.at(i + 1) == value) return i;
  }
  return -1;
}

// Turns acceptance and refusal into one comparable string, so a table needs a single expected
// column. An exception that is not InvalidArgument passes through and fails the test, so a refusal
// of the wrong kind cannot pass as a matching message.
QString error_message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const InvalidArgument& error) {
    return error.message();
  }
  return QStringLiteral("<accepted>");
}

// ---------------------------------------------------------------- validation

struct ValidationCase {
  const char* name;
  // Edits a fresh valid request in place. An empty lambda therefore tests the default request
  // itself, as the first row of the table does.
  std::function<void(DownloadRequest&)> change;
  QString expected;  // "<accepted>" when the request is valid
};

// Covers both the wording and the order of the rules. Rows that break two rules at once expect the
// message of the rule checked first, so moving a check inside validate_request shows up here even
// if no text changes.
TEST(DownloadRequestValidation, GivesTheFirstFailingRuleItsFixedMessage) {
  const QString source_message =
      QStringLiteral("source must be a supported public-media URL or a plain YouTube search query");
  const QString accepted = QStringLiteral("<accepted>");
  // The search limit counts code points, not QString units: 300 characters outside the basic plane
  // take 600 UTF-16 units and are still accepted, while 301 plain letters are refused. Values
  // quoted in a message are already normalised, so "MP4" is reported as 'mp4'.
  const std::vector<ValidationCase> cases = {
      {"youtube watch link", [](DownloadRequest&) {}, accepted},
      {"youtube short link", [](DownloadRequest& r) { r.source = QStringLiteral("https://youtu.be/abcDEF12345"); },
       accepted},
      {"music subdomain", [](DownloadRequest& r) { r.source = QStringLiteral("https://music.youtube.com/watch?v=x"); },
       accepted},
      {"twitch past broadcast with slash",
       [](DownloadRequest& r) { r.source = QStringLiteral("https://www.twitch.tv/videos/123/"); }, accepted},
      {"twitch channel", [](DownloadRequest& r) { r.source = QStringLiteral("https://www.twitch.tv/somechannel"); },
       source_message},
      {"twitch other subdomain",
       [](DownloadRequest& r) { r.source = QStringLiteral("https://clips.twitch.tv/videos/123"); }, source_message},
      {"reddit short link", [](DownloadRequest& r) { r.source = QStringLiteral("https://redd.it/abc"); }, accepted},
      {"reddit subdomain", [](DownloadRequest& r) { r.source = QStringLiteral("https://old.reddit.com/r/x/1"); },
       accepted},
      {"instagram", [](DownloadRequest& r) { r.source = QStringLiteral("https://instagram.com/reel/x"); }, accepted},
      {"tiktok", [](DownloadRequest& r) { r.source = QStringLiteral("https://vm.tiktok.com/x"); }, accepted},
      {"facebook video link", [](DownloadRequest& r) { r.source = QStringLiteral("https://fb.watch/x"); }, accepted},
      {"site outside the table", [](DownloadRequest& r) { r.source = QStringLiteral("https://vimeo.com/123"); },
       source_message},
      {"look-alike host", [](DownloadRequest& r) { r.source = QStringLiteral("https://notyoutube.org/watch"); },
       source_message},
      {"user name in the link",
       [](DownloadRequest& r) { r.source = QStringLiteral("https://user@youtube.com/watch?v=x"); }, source_message},
      {"other scheme", [](DownloadRequest& r) { r.source = QStringLiteral("ftp://youtube.com/x"); }, source_message},
      {"schemeless youtube link", [](DownloadRequest& r) { r.source = QStringLiteral("youtube.com/watch?v=x"); },
       source_message},
      {"schemeless www", [](DownloadRequest& r) { r.source = QStringLiteral("WWW.example.com"); }, source_message},
      {"search with a line break", [](DownloadRequest& r) { r.source = QStringLiteral("Artist\nTitle"); },
       source_message},
      {"empty source", [](DownloadRequest& r) { r.source = QStringLiteral("   "); }, source_message},
      {"search of 300 characters", [](DownloadRequest& r) { r.source = QString(300, u'a'); }, accepted},
      {"search of 301 characters", [](DownloadRequest& r) { r.source = QString(301, u'a'); }, source_message},
      {"300 characters outside the basic plane",
       [](DownloadRequest& r) { r.source = QString::fromUcs4(std::u32string(300, U'\U0001F3B5').c_str()); }, accepted},
      {"source is checked before the media type",
       [](DownloadRequest& r) {
         // Both this link and the media type below would be refused on their own. The expected
         // text is the one about the source, which pins that rule to come first.
         r.source = QStringLiteral("https://vimeo.com/1");
         r.media_type = QStringLiteral("text");
       },
       source_message},
      {"media type", [](DownloadRequest& r) { r.media_type = QStringLiteral("text"); },
       QStringLiteral("media_type must be 'audio' or 'video'")},
      {"media type is trimmed and lower-cased", [](DownloadRequest& r) { r.media_type = QStringLiteral(" Audio "); },
       accepted},
      {"audio format", [](DownloadRequest& r) { r.format_or_quality = QStringLiteral("MP4"); },
       QStringLiteral(
           "Invalid audio format/quality 'mp4'; choose: aac, alac, best, flac, m4a, mp3, ogg, opus, vorbis, wav")},
      {"video quality",
       [](DownloadRequest& r) {
         // The format list depends on the media type, so both are changed. "wav" is a valid audio
         // format, and its refusal here shows that the video list is used.
         r.media_type = QStringLiteral("video");
         r.format_or_quality = QStringLiteral("wav");
       },
       QStringLiteral("Invalid video format/quality 'wav'; choose: 1080p, 240p, 360p, 480p, 720p")},
      {"output folder", [](DownloadRequest& r) { r.output_directory = QStringLiteral("  "); },
       QStringLiteral("output_directory must not be empty")},
      {"video option", [](DownloadRequest& r) { r.video_option = QStringLiteral("4k"); },
       QStringLiteral("Invalid download option '4k'; choose: 1080p, 240p, 360p, 480p, 720p, none")},
      {"audio option", [](DownloadRequest& r) { r.audio_option = QStringLiteral("mp4"); },
       QStringLiteral(
           "Invalid download option 'mp4'; choose: aac, alac, best, flac, m4a, mp3, none, ogg, opus, vorbis, wav")},
      {"subtitles", [](DownloadRequest& r) { r.subtitles_option = QStringLiteral("en"); },
       QStringLiteral("Invalid download option 'en'; choose: all, none")},
      {"thumbnail", [](DownloadRequest& r) { r.thumbnail_option = QStringLiteral("png"); },
       QStringLiteral("Invalid download option 'png'; choose: jpg, none")},
      {"gpu", [](DownloadRequest& r) { r.gpu_acceleration = QStringLiteral("amd"); },
       QStringLiteral("Invalid download option 'amd'; choose: auto, cpu, none, nvidia")},
      {"cookie browser", [](DownloadRequest& r) { r.youtube_cookies_from_browser = QStringLiteral("safari"); },
       QStringLiteral(
           "Invalid download option 'safari'; choose: auto, brave, chrome, edge, firefox, none, opera_gx, vivaldi")},
      {"options in order: video before subtitles",
       [](DownloadRequest& r) {
         // Set in the opposite order to the checks: subtitles first, video second. The message
         // about '4k' shows that the order comes from the validation and not from the order of
         // assignment.
         r.subtitles_option = QStringLiteral("en");
         r.video_option = QStringLiteral("4k");
       },
       QStringLiteral("Invalid download option '4k'; choose: 1080p, 240p, 360p, 480p, 720p, none")},
      {"neither video nor audio", [](DownloadRequest& r) { r.audio_option = QStringLiteral("NONE"); },
       QStringLiteral("At least video or audio must be selected")},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so the edits of one case cannot leak into the next and change which
    // rule fails first.
    DownloadRequest request = audio_request();
    c.change(request);
    EXPECT_EQ(error_message_of([&] { validate_request(request); }), c.expected) << c.name;
  }
}

// Looks at the returned copy instead of the message. An audio request ends with audio_option equal
// to its format and video_option "none"; a video request is the mirror image. The command tests
// rely on this, since they set media type and format and expect matching arguments.
TEST(DownloadRequestValidation, NormalisesValuesAndFillsTheOptionsFromTheMediaType) {
  // Padding and capitals go in so that their removal can be seen: " OGG " must come back as "ogg",
  // while the search text loses its outer spaces but keeps its capitals and the spaces inside.
  DownloadRequest request = audio_request(QStringLiteral(" OGG "), QStringLiteral("  Artist - Title  "));
  request.output_directory = QStringLiteral("~/Music");
  const DownloadRequest audio = validate_request(request);
  EXPECT_EQ(audio.source, QStringLiteral("Artist - Title"));
  EXPECT_EQ(audio.format_or_quality, QStringLiteral("ogg"));
  // The request left this option unset, so dereferencing it relies on validation having filled it
  // in.
  EXPECT_EQ(*audio.audio_option, QStringLiteral("ogg"));
  EXPECT_EQ(*audio.video_option, QStringLiteral("none"));
  EXPECT_EQ(audio.output_directory, QDir::homePath() + QStringLiteral("/Music"));

  const DownloadRequest video = validate_request(video_request(QStringLiteral("720P")));
  EXPECT_EQ(*video.video_option, QStringLiteral("720p"));
  EXPECT_EQ(*video.audio_option, QStringLiteral("none"));
}

// ---------------------------------------------------------------- command line

TEST(DownloadCommand, AudioRequestGivesTheFullCommandLineInOrder) {
  // The engine path does not exist on purpose: building a command must work from the request
  // alone, without starting or looking up the program.
  const DownloadEngine engine(QStringLiteral("/no/such/engine/yt-dlp"), FFMPEG);
  // The whole list is compared, so an added, missing or moved argument fails. Two texts are tied
  // to the parsers tested further down: the progress template prints the marker and seven fields
  // split by '|', and the after_move print uses the j conversion, which writes the path as a JSON
  // string. Changing either here means changing its parser too. The folder has 15 characters,
  // short enough for the name limits 40 and 80.
  const QStringList expected = {
      QStringLiteral("/no/such/engine/yt-dlp"),
      QStringLiteral("--ignore-config"),
      QStringLiteral("--no-playlist"),
      QStringLiteral("--continue"),
      QStringLiteral("--no-overwrites"),
      QStringLiteral("--windows-filenames"),
      QStringLiteral("--retries"),
      QStringLiteral("0"),
      QStringLiteral("--fragment-retries"),
      QStringLiteral("3"),
      QStringLiteral("--file-access-retries"),
      QStringLiteral("3"),
      QStringLiteral("--socket-timeout"),
      QStringLiteral("30"),
      QStringLiteral("--newline"),
      QStringLiteral("--progress"),
      QStringLiteral("--progress-delta"),
      QStringLiteral("0.2"),
      QStringLiteral("--progress-template"),
      QStringLiteral("download:__VELMORA_PROGRESS__%(progress.status)s|%(progress.downloaded_bytes)s|"
                     "%(progress.total_bytes,progress.total_bytes_estimate|NA)s|%(progress.eta)s|%(progress.speed)s|"
                     "%(progress.fragment_index)s|%(progress.fragment_count)s"),
      QStringLiteral("--no-simulate"),
      QStringLiteral("--print-json"),
      QStringLiteral("--print"),
      QStringLiteral("after_move:__VELMORA_DESTINATION__%(filepath)j"),
      QStringLiteral("--output"),
      QStringLiteral("/srv/media/temp/%(artist,uploader).40B - %(title).80B [%(id)s].%(ext)s"),
      QStringLiteral("--format"),
      QStringLiteral("bestaudio/best"),
      QStringLiteral("--ffmpeg-location"),
      FFMPEG,
      QStringLiteral("--extract-audio"),
      QStringLiteral("--audio-format"),
      QStringLiteral("mp3"),
      QStringLiteral("--embed-metadata"),
      QStringLiteral("--audio-quality"),
      QStringLiteral("0"),
      YOUTUBE_LINK,
  };
  EXPECT_EQ(engine.build_command(audio_request()), expected);
}

struct CommandCase {
  const char* name;
  std::function<void(DownloadRequest&)> change;
  // The first entry is used to find the starting point, so it should be an option that occurs once
  // in the command. An empty list skips this check.
  QStringList present;  // consecutive arguments that must appear together
  // Compared with whole arguments, so an option name that is merely part of a longer value does
  // not count as present.
  QStringList absent;   // arguments that must not appear at all
};

TEST(DownloadCommand, OptionsAddTheirArguments) {
  // yt-dlp tries the alternatives between slashes from left to right: first an mp4 picture with
  // m4a sound, then separate streams of other types, then single files with both. The question
  // mark in <=?480 also lets through formats whose height is unknown, so such a source is not
  // ruled out.
  const QString selector480 = QStringLiteral(
      "bestvideo[height<=?480][ext=mp4]+bestaudio[ext=m4a]/bestvideo[height<=?480]+bestaudio/"
      "best[height<=?480][ext=mp4]/best[height<=?480]");
  const std::vector<CommandCase> cases = {
      {"ogg is passed as vorbis",
       [](DownloadRequest& r) { r.format_or_quality = QStringLiteral("ogg"); },
       {QStringLiteral("--audio-format"), QStringLiteral("vorbis")},
       {QStringLiteral("--audio-quality")}},
      {"best keeps the source format",
       [](DownloadRequest& r) { r.format_or_quality = QStringLiteral("best"); },
       {QStringLiteral("--audio-format"), QStringLiteral("best")},
       {QStringLiteral("--audio-quality")}},
      {"video quality picks the selector and mp4",
       [](DownloadRequest& r) {
         // The selector fetches sound along with the picture, yet the request counts as video
         // only. The absent list checks that this does not turn into audio extraction with
         // --extract-audio or --keep-video.
         r.media_type = QStringLiteral("video");
         r.format_or_quality = QStringLiteral("480p");
       },
       {QStringLiteral("--format"), selector480, QStringLiteral("--ffmpeg-location"), FFMPEG,
        QStringLiteral("--merge-output-format"), QStringLiteral("mp4"), QStringLiteral("--embed-metadata")},
       {QStringLiteral("--extract-audio"), QStringLiteral("--keep-video")}},
      {"video with audio keeps the video",
       [](DownloadRequest& r) { r.video_option = QStringLiteral("720p"); },
       {QStringLiteral("--audio-format"), QStringLiteral("mp3"), QStringLiteral("--embed-metadata"),
        QStringLiteral("--keep-video"), QStringLiteral("--audio-quality"), QStringLiteral("0")},
       {}},
      {"subtitles leave the live chat out",
       [](DownloadRequest& r) { r.subtitles_option = QStringLiteral("all"); },
       {QStringLiteral("--write-subs"), QStringLiteral("--sub-langs"), QStringLiteral("all,-live_chat")},
       {}},
      {"thumbnail is embedded",
       [](DownloadRequest& r) { r.thumbnail_option = QStringLiteral("jpg"); },
       {QStringLiteral("--embed-thumbnail")},
       {}},
      {"no cover for wav",
       [](DownloadRequest& r) {
         // The thumbnail is requested, but the audio format has the last word: for wav, and for
         // aac in the next case, --embed-thumbnail must be dropped while the conversion itself
         // stays.
         r.format_or_quality = QStringLiteral("wav");
         r.thumbnail_option = QStringLiteral("jpg");
       },
       {QStringLiteral("--audio-format"), QStringLiteral("wav")},
       {QStringLiteral("--embed-thumbnail")}},
      {"no cover for aac",
       [](DownloadRequest& r) {
         r.format_or_quality = QStringLiteral("aac");
         r.thumbnail_option = QStringLiteral("jpg");
       },
       {QStringLiteral("--audio-format"), QStringLiteral("aac")},
       {QStringLiteral("--embed-thumbnail")}},
      {"nvidia on a video",
       [](DownloadRequest& r) {
         // Takes a video request to get the hardware argument. The following case sets the same
         // GPU choice on an audio request and expects no --postprocessor-args, so the choice alone
         // must not add it.
         r.media_type = QStringLiteral("video");
         r.format_or_quality = QStringLiteral("720p");
         r.gpu_acceleration = QStringLiteral("nvidia");
       },
       {QStringLiteral("--postprocessor-args"), QStringLiteral("VideoConvertor+ffmpeg_i1:-hwaccel cuda")},
       {}},
      {"nvidia on audio only",
       [](DownloadRequest& r) { r.gpu_acceleration = QStringLiteral("nvidia"); },
       {},
       {QStringLiteral("--postprocessor-args")}},
      {"search text is one YouTube result with cookies",
       [](DownloadRequest& r) {
         // Text that is not a link becomes a search for one result by putting ytsearch1: in front.
         // The browser spec is padded to show that it is trimmed before it reaches the command
         // line.
         r.source = QStringLiteral("Artist - Title");
         r.youtube_cookies_from_browser_spec = QStringLiteral(" chrome ");
       },
       {QStringLiteral("--cookies-from-browser"), QStringLiteral("chrome"), QStringLiteral("ytsearch1:Artist - Title")},
       {}},
      {"no browser cookies for other sites",
       [](DownloadRequest& r) {
         // Carries the same kind of browser spec as the search case, so the missing cookie option
         // can be put down to the site. The link itself must pass through unchanged.
         r.source = QStringLiteral("https://www.reddit.com/r/videos/comments/abc/x/");
         r.youtube_cookies_from_browser_spec = QStringLiteral("chrome");
       },
       {QStringLiteral("https://www.reddit.com/r/videos/comments/abc/x/")},
       {QStringLiteral("--cookies-from-browser")}},
      {"a chosen browser without cookie store adds nothing",
       [](DownloadRequest& r) { r.youtube_cookies_from_browser = QStringLiteral("brave"); },
       {},
       {QStringLiteral("--cookies-from-browser")}},
  };
  // Points the profile lookup at a folder that does not exist, so a browser installed on the test
  // machine cannot change the result. The "brave" case depends on it: with no cookie store to be
  // found, the choice must add nothing. Set before the loop, because the commands are built there.
  ScopedEnv env;
  env.set("LOCALAPPDATA", QStringLiteral("/no/such/local/app/data"));
  const DownloadEngine engine(QStringLiteral("/no/such/engine/yt-dlp"), FFMPEG);
  for (const auto& c : cases) {
    DownloadRequest request = audio_request();
    c.change(request);
    const QStringList args = engine.build_command(request);
    // value(0) gives an empty string for an empty list instead of reading out of range. The search
    // stops at the first occurrence of the first argument, and the rest must follow it without a
    // gap. The check for start >= 0 comes before mid, so a missing option fails instead of
    // comparing some other part of the list.
    const qsizetype start = args.indexOf(c.present.value(0));
    EXPECT_TRUE(c.present.isEmpty() || (start >= 0 && args.mid(start, c.present.size()) == c.present))
        << c.name << ": " << args.join(u' ').toStdString();
    for (const QString& option : c.absent)
      EXPECT_FALSE(args.contains(option)) << c.name << ": " << option.toStdString();
  }
}

// Merging a video, converting audio and embedding a cover are requested together, so several steps
// could each ask for ffmpeg; the location must still be given once, ahead of the merge format.
TEST(DownloadCommand, FfmpegLocationAppearsOnceOrNotAtAll) {
  DownloadRequest request = video_request();
  request.audio_option = QStringLiteral("mp3");
  request.thumbnail_option = QStringLiteral("jpg");
  const QStringList with = DownloadEngine(QStringLiteral("/x/yt-dlp"), FFMPEG).build_command(request);
  EXPECT_EQ(with.count(QStringLiteral("--ffmpeg-location")), 1);
  EXPECT_LT(index_of_pair(with, QStringLiteral("--ffmpeg-location"), FFMPEG),
            with.indexOf(QStringLiteral("--merge-output-format")));
  // An empty ffmpeg path drops the location option only. The requested features stay in the
  // command, which the check for --embed-thumbnail confirms.
  const QStringList without = DownloadEngine(QStringLiteral("/x/yt-dlp"), QString()).build_command(request);
  EXPECT_FALSE(without.contains(QStringLiteral("--ffmpeg-location")));
  EXPECT_TRUE(without.contains(QStringLiteral("--embed-thumbnail")));
}

// Lays out a Chrome profile in a temporary folder and lets the engine find it. The file holds a
// plain "x", so the lookup has to work from the file's presence and not from readable cookie data.
TEST(DownloadCommand, ChosenBrowserIsResolvedThroughItsCookieStore) {
  TempDir local;
  test::write_text(local.file(QStringLiteral("Google/Chrome/User Data/Default/Network/Cookies")), QStringLiteral("x"));
  ScopedEnv env;
  env.set("LOCALAPPDATA", local.path());
  // Redirected as well, so that profiles of the user running the tests are not looked up in the
  // real folder and "auto" has just the Chrome store made above to find.
  env.set("APPDATA", local.file(QStringLiteral("roaming")));
  const DownloadEngine engine(QStringLiteral("/x/yt-dlp"), QString());
  // Both spellings must end as "chrome": "auto" by finding the store, "Chrome" by being
  // lower-cased before the lookup.
  for (const QString& choice : {QStringLiteral("auto"), QStringLiteral("Chrome")}) {
    DownloadRequest request = audio_request();
    request.youtube_cookies_from_browser = choice;
    const QStringList args = engine.build_command(request);
    EXPECT_GE(index_of_pair(args, QStringLiteral("--cookies-from-browser"), QStringLiteral("chrome")), 0)
        << choice.toStdString();
  }
}

// The limits count bytes and shrink as the folder gets longer. From 60 to 100 to 140 characters
// the artist and title limits together fall from 120 to 80 to 40, one byte for each extra
// character of folder. They stay at 40 and 80 for short folders and do not drop below 16 and 24
// for the long one.
TEST(OutputTemplate, NameLimitsFollowTheFolderLength) {
  struct Case {
    int length;
    int artist;
    int title;
  };
  for (const Case& c : {Case{10, 40, 80}, Case{60, 40, 80}, Case{100, 26, 54}, Case{140, 16, 24}, Case{300, 16, 24}}) {
    // The slash counts towards the length, hence one letter less: length 10 is a slash and nine
    // letters.
    const QString folder = QStringLiteral("/") + QString(c.length - 1, u'f');
    EXPECT_EQ(
        output_template(folder),
        folder + QStringLiteral("/%(artist,uploader).%1B - %(title).%2B [%(id)s].%(ext)s").arg(c.artist).arg(c.title))
        << c.length;
  }
}

TEST(OutputTemplate, PercentSignsInTheFolderAreNotTemplateText) {
  // yt-dlp reads the output path as a template, so a percent sign from the folder has to be
  // doubled to stay a plain character. Each one is doubled, even in a pair: x%%y becomes x%%%%y.
  // The fields appended after the folder keep their single percent signs, or they would no longer
  // be filled in.
  EXPECT_EQ(output_template(QStringLiteral("/media/100%(title)s/x%%y")),
            QStringLiteral("/media/100%%(title)s/x%%%%y/%(artist,uploader).40B - %(title).80B [%(id)s].%(ext)s"));
}

// ---------------------------------------------------------------- output protocol

TEST(ProgressProtocol, ReadsFourOrSevenFieldsAndNothingElse) {
  struct Case {
    QString line;
    std::optional<ProgressUpdate> expected;
  };
  // The defaults leave the last three values unset, so an expectation for the short form with four
  // fields can be written without them.
  auto update = [](QString status, std::optional<qint64> done, std::optional<qint64> total, std::optional<qint64> eta,
                   std::optional<double> speed = std::nullopt, std::optional<qint64> index = std::nullopt,
                   std::optional<qint64> count = std::nullopt) {
    return ProgressUpdate{status, done, total, eta, speed, index, count};
  };
  // Numbers lose their fraction towards zero, so 10.7 becomes 10 and -2.5 becomes -2, while the
  // speed keeps its decimals. "NA" and unreadable values become unset without spoiling the rest of
  // the line, and an empty status is read as "downloading". The field count is strict: four and
  // seven are read, three and five are refused.
  const std::vector<Case> cases = {
      {QStringLiteral("__VELMORA_PROGRESS__downloading|1024|NA|NA"),
       update(QStringLiteral("downloading"), 1024, std::nullopt, std::nullopt)},
      {QStringLiteral("__VELMORA_PROGRESS__finished|54823|54823.9|0|13433681.61|3|12"),
       update(QStringLiteral("finished"), 54823, 54823, 0, 13433681.61, 3, 12)},
      // Our template puts the marker first; anywhere else it is someone's text.
      {QStringLiteral("[download] __VELMORA_PROGRESS__finished|54823|54823.9|0|13433681.61|3|12"), std::nullopt},
      {QStringLiteral(R"({"title": "__VELMORA_PROGRESS__finished|1|2|3", "id": "abc123"})"), std::nullopt},
      {QStringLiteral("__VELMORA_DESTINATION__\"/m/Clip __VELMORA_PROGRESS__x|1|2|3 [abc123].mp3\""), std::nullopt},
      {QStringLiteral(" __VELMORA_PROGRESS__downloading|1|2|3"), std::nullopt},
      {QStringLiteral("__VELMORA_PROGRESS__down loading|1|2|3"), std::nullopt},
      {QStringLiteral("__VELMORA_PROGRESS__|10.7|-2.5|x|NA|NA|NA"),
       update(QStringLiteral("downloading"), 10, -2, std::nullopt)},
      {QStringLiteral("__VELMORA_PROGRESS__downloading|1|2|3|4"), std::nullopt},
      {QStringLiteral("__VELMORA_PROGRESS__downloading|1|2"), std::nullopt},
      {QStringLiteral("[download]  42.0% of 10MiB"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_download_progress_line(c.line);
    // Stops the test on a mismatch, because the comparisons below dereference both optionals. When
    // both are empty the line was refused as expected and there is nothing more to compare.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.line.toStdString();
    if (!parsed) continue;
    EXPECT_EQ(parsed->status, c.expected->status);
    EXPECT_EQ(parsed->downloaded_bytes, c.expected->downloaded_bytes) << c.line.toStdString();
    EXPECT_EQ(parsed->total_bytes, c.expected->total_bytes) << c.line.toStdString();
    EXPECT_EQ(parsed->eta_seconds, c.expected->eta_seconds) << c.line.toStdString();
    EXPECT_EQ(parsed->speed_bytes_per_second, c.expected->speed_bytes_per_second) << c.line.toStdString();
    EXPECT_EQ(parsed->fragment_index, c.expected->fragment_index);
    EXPECT_EQ(parsed->fragment_count, c.expected->fragment_count);
  }
}

TEST(ProgressProtocol, DestinationIsTheMarkerFollowedByAJsonString) {
  EXPECT_EQ(
      parse_download_destination_line(QStringLiteral("__VELMORA_DESTINATION__\"C:\\\\M\\\\S\\u00e4nger [a].mp3\"")),
      QStringLiteral("C:\\M\\Sänger [a].mp3"));
  // Only our print's own form counts: the marker first, then a JSON string.
  for (const QString& line :
       {QStringLiteral("[Merger] Merging formats"), QStringLiteral("x __VELMORA_DESTINATION__\"/tmp/a [a].mp3\""),
        QStringLiteral("__VELMORA_DESTINATION__/tmp/raw [a].mp3"),
        QStringLiteral(R"({"title": "__VELMORA_DESTINATION__\"/tmp/a [a].mp3\"", "id": "a"})")}) {
    EXPECT_FALSE(parse_download_destination_line(line).has_value()) << line.toStdString();
  }
}

// ---------------------------------------------------------------- running the engine

QString destination_line(const QString& name) {
  // Leaves {dir} in the text for the fake to replace with the job's folder, which is why the tests
  // can expect full paths in staging. The name is placed between JSON quotes as it is, so it must
  // not contain a quote or a backslash.
  return QStringLiteral("__VELMORA_DESTINATION__\"{dir}/%1\"").arg(name);
}

// Describes one call of the fake engine: the lines it prints, its exit code, and the files it
// writes as name and content. Tests that need more, such as a sleep or a child process, insert
// further keys into the returned object. Several of these in a list are played one per call.
QJsonObject run(const QStringList& lines, int exit_code = 0, const QJsonObject& files = {}) {
  return QJsonObject{{QStringLiteral("print"), QJsonArray::fromStringList(lines)},
                     {QStringLiteral("exit"), exit_code},
                     {QStringLiteral("files"), files},
                     {QStringLiteral("touch_delay"), 0.02}};
}

// Keeps the updates in the order they arrive. The list also shows updates that no scenario line
// prints: the engine adds "finished", "error" or "paused" itself when a job ends, and the tests
// check for exactly these.
struct Recorder {
  QStringList statuses;
  QList<ProgressUpdate> updates;
  // The returned function holds a pointer to this recorder, so the recorder must outlive the
  // download. Calling observer() repeatedly is fine, as each function appends to the same two
  // lists.
  ProgressObserver observer() {
    return [this](const ProgressUpdate& update) {
      statuses << update.status;
      updates << update;
    };
  }
};

// GoogleTest creates a new fixture object for each test, so each one starts with its own staging
// folder. Tests that loop over cases share that folder between the cases unless they make another.
class EngineRun : public ::testing::Test {
 protected:
  // Takes the request by value and changes just the folder, so a default request can be passed in
  // directly and the caller's copy stays as it was.
  DownloadRequest request_in_staging(DownloadRequest request) {
    request.output_directory = staging_.path();
    return request;
  }
  QString staged(const QString& name) const { return staging_.file(name); }

  TempDir staging_;
};

// Metadata and destination line both name an .m4a file, but the file on disk is the .mp3 made from
// it by the conversion. The engine must arrive at the existing file with the same stem instead of
// reporting the announced path.
TEST_F(EngineRun, ConvertedAudioResolvesToTheFileThatExists) {
  const QString metadata =
      QStringLiteral(R"({"id": "abc123", "title": "Song Title", "_filename": "{dir}/x [abc123].m4a"})");
  FakeYtDlp fake({run({metadata, QStringLiteral("__VELMORA_PROGRESS__downloading|512|1024|1|100.5|NA|NA"),
                       QStringLiteral("__VELMORA_PROGRESS__finished|1024|1024|0|NA|NA|NA"),
                       destination_line(QStringLiteral("x [abc123].m4a"))},
                      0, {{QStringLiteral("x [abc123].mp3"), QStringLiteral("audio")}})});
  Recorder recorder;
  bool thrown_once = false;
  const DownloadResult result = DownloadEngine(fake.path(), QString())
                                    .download(request_in_staging(audio_request()), [&](const ProgressUpdate& update) {
                                      // Records before throwing, so the first update is in the
                                      // list although the observer failed on it. The later updates
                                      // then prove that the observer is still called after an
                                      // exception.
                                      recorder.observer()(update);
                                      if (!thrown_once) {
                                        thrown_once = true;
                                        throw std::runtime_error("observer trouble must not end the job");
                                      }
                                    });
  EXPECT_EQ(result.title, QStringLiteral("Song Title"));
  EXPECT_EQ(result.destination, staged(QStringLiteral("x [abc123].mp3")));
  EXPECT_EQ(result.destinations, QStringList{staged(QStringLiteral("x [abc123].mp3"))});
  // The scenario prints two progress lines, yet three updates arrive: the last "finished" comes
  // from the engine itself once the job has succeeded.
  EXPECT_EQ(recorder.statuses,
            (QStringList{QStringLiteral("downloading"), QStringLiteral("finished"), QStringLiteral("finished")}));
  EXPECT_EQ(recorder.updates.first().downloaded_bytes, 512);
  EXPECT_EQ(recorder.updates.first().speed_bytes_per_second, 100.5);
  EXPECT_EQ(fake.working_folders(), QStringList{staging_.path()});
}

TEST_F(EngineRun, MainFileIsTheOneMovedIntoPlaceNotALaterSubtitle) {
  // The subtitle and the stale .part file carry the same id as the video. The subtitle belongs in
  // the result but must come after the announced file, and the .part file must be left out of the
  // list.
  FakeYtDlp fake({run(
      {QStringLiteral(R"({"id": "abc123", "title": "Clip"})"), destination_line(QStringLiteral("Clip [abc123].mp4"))},
      0,
      {{QStringLiteral("Clip [abc123].mp4"), QStringLiteral("video")},
       {QStringLiteral("Clip [abc123].en.vtt"), QStringLiteral("WEBVTT")},
       {QStringLiteral("Clip [abc123].mp4.part"), QStringLiteral("stale")}})});
  DownloadRequest request = request_in_staging(video_request());
  request.subtitles_option = QStringLiteral("all");
  const DownloadResult result = DownloadEngine(fake.path(), QString()).download(request);
  EXPECT_EQ(result.destination, staged(QStringLiteral("Clip [abc123].mp4")));
  EXPECT_EQ(result.destinations,
            (QStringList{staged(QStringLiteral("Clip [abc123].mp4")), staged(QStringLiteral("Clip [abc123].en.vtt"))}));
}

// Tidying removes characters such as * and #, leading dots and spaces, and repeated spaces: "Song
// ** #1" becomes "Song 1". Dots before the bracketed id stay. If the tidy name already exists, the
// written name is kept, so the older file is not overwritten.
TEST_F(EngineRun, FileNamesAreTidiedUnlessTheNameIsTaken) {
  struct Case {
    QString written;
    QString taken;  // a file already there, or empty
    QString expected;
  };
  for (const Case& c :
       {Case{QStringLiteral("Song ** #1 [abc123].mp3"), QString(), QStringLiteral("Song 1 [abc123].mp3")},
        Case{QStringLiteral(" ..Odd   name.. [abc123].mp3"), QString(), QStringLiteral("Odd name.. [abc123].mp3")},
        Case{QStringLiteral("Song ** #1 [abc123].mp3"), QStringLiteral("Song 1 [abc123].mp3"),
             QStringLiteral("Song ** #1 [abc123].mp3")}}) {
    // Each case gets its own folder. In a shared one, "Song 1 [abc123].mp3" from the first case
    // would still be there and take the name before the last case sets it up.
    TempDir folder;
    if (!c.taken.isEmpty()) test::write_text(folder.file(c.taken), QStringLiteral("older"));
    FakeYtDlp fake({run({destination_line(c.written)}, 0, {{c.written, QStringLiteral("audio")}})});
    DownloadRequest request = audio_request();
    request.output_directory = folder.path();
    const DownloadResult result = DownloadEngine(fake.path(), QString()).download(request);
    EXPECT_EQ(result.destination, folder.file(c.expected)) << c.written.toStdString();
    EXPECT_TRUE(QFileInfo(result.destination).isFile());
    EXPECT_EQ(result.title, QFileInfo(c.expected).completeBaseName()) << "no metadata: the title is the stem";
  }
}

// The message is chosen in steps: a line starting with "error:" in any case wins, even if other
// lines follow; otherwise the last line that is not blank; otherwise a text with the exit code.
// Outer spaces are cut. For YouTube a restricted error also gets a prefix asking for verification,
// while for Reddit the same category leaves the line as it is.
TEST_F(EngineRun, FailuresCarryTheirCategoryAndMostUsefulLine) {
  struct Case {
    const char* name;
    QString source;
    QStringList lines;
    int exit_code;
    ErrorCategory category;
    QString message;
  };
  const QString reddit = QStringLiteral("https://www.reddit.com/r/videos/comments/abc/x/");
  const std::vector<Case> cases = {
      {"error line wins over later lines",
       YOUTUBE_LINK,
       {QStringLiteral("[generic] x: Requesting header"),
        QStringLiteral("  ERROR: Unable to download webpage: HTTP Error 404: Not Found  "),
        QStringLiteral("cleanup done")},
       1,
       ErrorCategory::temporary,
       QStringLiteral("ERROR: Unable to download webpage: HTTP Error 404: Not Found")},
      {"restricted on YouTube asks for verification",
       YOUTUBE_LINK,
       {QStringLiteral("WARNING: slow"),
        QStringLiteral("ERROR: [youtube] abc: Sign in to confirm you\u2019re not a bot")},
       1,
       ErrorCategory::restricted,
       QStringLiteral(
           "YouTube access verification required: ERROR: [youtube] abc: Sign in to confirm you\u2019re not a "
           "bot")},
      {"restricted elsewhere is reported as it is",
       reddit,
       {QStringLiteral("error: login required")},
       1,
       ErrorCategory::restricted,
       QStringLiteral("error: login required")},
      {"no error line: the last line",
       YOUTUBE_LINK,
       {QStringLiteral("first"), QStringLiteral("  last words  "), QString()},
       2,
       ErrorCategory::unknown,
       QStringLiteral("last words")},
      {"no output at all", YOUTUBE_LINK, {}, 3, ErrorCategory::unknown, QStringLiteral("yt-dlp exited with code 3")},
  };
  for (const auto& c : cases) {
    FakeYtDlp fake({run(c.lines, c.exit_code)});
    Recorder recorder;
    try {
      DownloadEngine(fake.path(), QString())
          .download(request_in_staging(audio_request(QStringLiteral("mp3"), c.source)), recorder.observer());
      // Reached when download returns normally. It marks the case as failed without ending the
      // test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.category(), c.category) << c.name;
      EXPECT_EQ(error.message(), c.message) << c.name;
    }
    // No scenario here prints a progress line, so the single "error" update comes from the engine,
    // sent before the exception reaches the caller.
    EXPECT_EQ(recorder.statuses, QStringList{QStringLiteral("error")}) << c.name;
  }
}

// A browser that locks its cookie database makes the first run fail although the media may be
// reachable. The engine may then repeat the job once without --cookies-from-browser, and a second
// failure must end it instead of starting a third run.
TEST_F(EngineRun, LockedCookieStoreLeadsToOneRunWithoutBrowserCookies) {
  TempDir local;
  test::write_text(local.file(QStringLiteral("Google/Chrome/User Data/Default/Network/Cookies")), QStringLiteral("x"));
  ScopedEnv env;
  env.set("LOCALAPPDATA", local.path());
  const QJsonObject locked = run({QStringLiteral("ERROR: Could not copy Chrome cookie database. See issue #7271")}, 1);
  const QJsonObject success = run({destination_line(QStringLiteral("a [abc123].mp3"))}, 0,
                                  {{QStringLiteral("a [abc123].mp3"), QStringLiteral("x")}});

  struct Case {
    const char* name;
    QJsonArray runs;
    QString browser;
    QString spec;
    // Counts the starts of the fake, the failed first one included, so 2 means one retry.
    int expected_calls;
    bool succeeds;
  };
  // In the last case the browser choice is "none" while the spec still names Chrome. The first
  // call does carry the cookie option, but the engine must not retry; the scenario offers a
  // success as second run, so an unwanted retry would show up as a success.
  for (const Case& c :
       {Case{"second run succeeds", {locked, success}, QStringLiteral("chrome"), QString(), 2, true},
        Case{"second failure is reported", {locked, locked}, QStringLiteral("chrome"), QString(), 2, false},
        Case{"cookies switched off are not retried",
             {locked, success},
             QStringLiteral("none"),
             QStringLiteral("chrome"),
             1,
             false}}) {
    FakeYtDlp fake(c.runs);
    DownloadRequest request = request_in_staging(audio_request());
    request.youtube_cookies_from_browser = c.browser;
    request.youtube_cookies_from_browser_spec = c.spec;
    bool succeeded = false;
    try {
      DownloadEngine(fake.path(), QString()).download(request);
      succeeded = true;
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.message(), QStringLiteral("ERROR: Could not copy Chrome cookie database. See issue #7271"));
    }
    EXPECT_EQ(succeeded, c.succeeds) << c.name;
    const auto calls = fake.calls();
    // Ends the test if the count is wrong, because the lines below read the first call and, when
    // there are two, the second.
    ASSERT_EQ(calls.size(), c.expected_calls) << c.name;
    EXPECT_GE(index_of_pair(calls.first(), QStringLiteral("--cookies-from-browser"), QStringLiteral("chrome")), 0);
    if (calls.size() > 1) {
      EXPECT_FALSE(calls.at(1).contains(QStringLiteral("--cookies-from-browser"))) << c.name;
    }
  }
}

// Exit code 0 alone is not enough. With no path reported the failure is put on the engine; with a
// path reported but no file on disk it counts as an output problem. Callers can tell the two apart
// by category as well as by text.
TEST_F(EngineRun, SuccessWithoutUsableOutputIsAFailure) {
  struct Case {
    const char* name;
    // Hides the run() helper inside this struct only; the table below is outside of it and still
    // calls the function.
    QJsonObject run;
    ErrorCategory category;
    QString message;
  };
  for (const Case& c :
       {Case{"nothing reported", run({QStringLiteral("[download] done")}), ErrorCategory::engine,
             QStringLiteral("yt-dlp completed but did not report an output file")},
        Case{"reported file is gone", run({destination_line(QStringLiteral("gone [zz9999].mp3"))}),
             ErrorCategory::output,
             QStringLiteral("yt-dlp meldete einen Erfolg, aber die konvertierte Ausgabedatei wurde nicht gefunden")}}) {
    FakeYtDlp fake({c.run});
    try {
      DownloadEngine(fake.path(), QString()).download(request_in_staging(audio_request()));
      ADD_FAILURE() << c.name;
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.category(), c.category) << c.name;
      EXPECT_EQ(error.message(), c.message) << c.name;
    }
  }
}

// Tries the two ways a path can be announced, metadata and destination line, and for the latter
// both an absolute path and one that climbs out with "..". The named file in the other folder
// really exists, so an existence check alone would accept it; the engine has to compare the
// location with the job folder.
TEST_F(EngineRun, ReportedPathsOutsideTheJobFolderAreNeverTaken) {
  TempDir elsewhere;
  test::write_text(elsewhere.file(QStringLiteral("private.txt")), QStringLiteral("keep me"));
  const QString injected =
      QStringLiteral(R"({"title": "x", "_filename": "%1"})").arg(elsewhere.file(QStringLiteral("private.txt")));
  for (const QJsonObject& scenario :
       {run({injected}),
        run({QStringLiteral("__VELMORA_DESTINATION__\"%1\"").arg(elsewhere.file(QStringLiteral("private.txt"))),
             QStringLiteral("__VELMORA_DESTINATION__\"{dir}/../private.txt\"")})}) {
    FakeYtDlp fake({scenario});
    try {
      DownloadEngine(fake.path(), QString()).download(request_in_staging(audio_request()));
      ADD_FAILURE();
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.category(), ErrorCategory::output);
    }
  }
  // Shows that the foreign file was neither moved nor renamed by the tidying step that follows a
  // successful download.
  EXPECT_EQ(test::read_text(elsewhere.file(QStringLiteral("private.txt"))), QStringLiteral("keep me"));
}

TEST_F(EngineRun, MissingEngineAndUnusableFolderFailBeforeStarting) {
  try {
    DownloadEngine(staged(QStringLiteral("missing/yt-dlp")), QString()).download(request_in_staging(audio_request()));
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.category(), ErrorCategory::engine);
    EXPECT_EQ(error.message(),
              QStringLiteral("yt-dlp executable is missing: ") + staged(QStringLiteral("missing/yt-dlp")));
  }
  // A working fake is used here, so the folder is the only reason left for the failure.
  FakeYtDlp fake({run({})});
  // A plain file standing where a parent folder is needed means that the folder below it cannot be
  // created.
  test::write_text(staged(QStringLiteral("plain-file")), QStringLiteral("x"));
  DownloadRequest request = audio_request();
  request.output_directory = staged(QStringLiteral("plain-file/sub"));
  try {
    DownloadEngine(fake.path(), QString()).download(request);
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.category(), ErrorCategory::output);
  }
  // Checked right after the folder case: the fake must not have been called, so the folder is
  // tested before the download starts.
  EXPECT_TRUE(fake.calls().isEmpty());

  // This file exists, so it gets past the check for a missing program and fails when it is
  // started. The test asks only for some message, because its wording is not fixed here as it is
  // for the missing program.
  const QString not_a_program = staged(QStringLiteral("engine/yt-dlp"));
  test::write_text(not_a_program, QStringLiteral("no execute permission"));
  try {
    DownloadEngine(not_a_program, QString()).download(request_in_staging(audio_request()));
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.category(), ErrorCategory::engine);
    EXPECT_FALSE(error.message().isEmpty());
  }
  // An invalid format reaches the caller as InvalidArgument and not as DownloadError, so download
  // validates the request itself and callers have to expect both types.
  EXPECT_THROW(DownloadEngine(fake.path(), QString()).download(audio_request(QStringLiteral("mp5"))), InvalidArgument);
}

// A zombie that nobody has reaped yet has stopped running.
bool process_alive(qint64 pid) {
  // Signal 0 delivers nothing and just reports whether the process can be signalled. Values of
  // zero or below must be ruled out first, since kill would take them as process groups instead of
  // a single process.
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const QString stat = test::read_text(QStringLiteral("/proc/%1/stat").arg(pid));
  // The process name stands in parentheses and may contain ')' itself, so the last one is used. In
  // "41 (a) b) Z 1" the state letter comes two characters after it, here Z for a zombie. A text
  // without ')' counts as still running; the caller polls, so the next round decides.
  const qsizetype close = stat.lastIndexOf(u')');
  return close < 0 || stat.mid(close + 2, 1) != QLatin1String("Z");
}

// Cancels from inside the observer, while the fake is still running with a child process of its
// own. The call must end with DownloadCancelled, report "paused" last, stop both processes and
// leave the .part file in place, which the --continue argument needs to resume later.
TEST_F(EngineRun, CancelStopsTheWholeTreeAndKeepsPartialFiles) {
  QJsonObject slow = run({QStringLiteral("__VELMORA_PROGRESS__downloading|100|1000|9|NA|NA|NA")}, 0,
                         {{QStringLiteral("x [abc123].mp4.part"), QStringLiteral("partial")}});
  slow.insert(QStringLiteral("spawn_child"), true);
  // Much longer than the two seconds allowed below, so returning in time proves that the engine
  // was stopped and not waited for.
  slow.insert(QStringLiteral("sleep"), 30);
  FakeYtDlp fake({slow});
  EventFlag cancel;
  Recorder recorder;
  QElapsedTimer timer;
  EXPECT_THROW(DownloadEngine(fake.path(), QString())
                   .download(
                       request_in_staging(audio_request()),
                       [&](const ProgressUpdate& update) {
                         recorder.observer()(update);
                         if (update.status == QLatin1String("downloading")) {
                           // Started at the moment of cancelling, so the time the fake needs to
                           // start up does not count against the limit.
                           timer.start();
                           cancel.set();
                         }
                       },
                       &cancel),
               DownloadCancelled);
  EXPECT_LT(timer.elapsed(), 2000);
  EXPECT_EQ(recorder.statuses, (QStringList{QStringLiteral("downloading"), QStringLiteral("paused")}));
  const qint64 child = fake.child_pid();
  // Killed with the tree; its end is seen once init has reaped it, which a
  // loaded machine may take a while to do.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !process_alive(child); }, 30000)) << "the engine's own child must stop too";
  EXPECT_TRUE(QFileInfo::exists(staged(QStringLiteral("x [abc123].mp4.part"))));
}

// The fake exits with 0 and its file is complete, but the flag is set while its output is being
// read. Cancellation must win over the good exit code, otherwise a job the user has stopped would
// be handed on as finished.
TEST_F(EngineRun, CancelAfterASuccessfulEndStillCountsAsCancelled) {
  FakeYtDlp fake(
      {run({QStringLiteral("__VELMORA_PROGRESS__finished|1|1|0"), destination_line(QStringLiteral("a [abc123].mp3"))},
           0, {{QStringLiteral("a [abc123].mp3"), QStringLiteral("x")}})});
  EventFlag cancel;
  Recorder recorder;
  EXPECT_THROW(DownloadEngine(fake.path(), QString())
                   .download(
                       request_in_staging(audio_request()),
                       [&](const ProgressUpdate& update) {
                         recorder.observer()(update);
                         cancel.set();
                       },
                       &cancel),
               DownloadCancelled);
  EXPECT_EQ(recorder.statuses.last(), QStringLiteral("paused"));
}

TEST_F(EngineRun, MetadataNamesTheOutputThroughRequestedDownloads) {
  // Has no destination line and no _filename, so requested_downloads is the only source for the
  // path. The entry without a filepath must be skipped. Of the two readable metadata lines the
  // later one supplies the title, replacing "Old", and the broken JSON line after it must not undo
  // that.
  const QString metadata = QStringLiteral(
      R"({"id": "xyz789", "title": "From JSON", "requested_downloads": [{"filepath": "{dir}/first [xyz789].webm"}, {"ext": "mp4"}]})");
  FakeYtDlp fake({run({QStringLiteral(R"({"id": "xyz789", "title": "Old"})"), metadata, QStringLiteral("{not json")}, 0,
                      {{QStringLiteral("first [xyz789].webm"), QStringLiteral("v")}})});
  const DownloadResult result = DownloadEngine(fake.path(), QString()).download(request_in_staging(video_request()));
  EXPECT_EQ(result.title, QStringLiteral("From JSON"));
  EXPECT_EQ(result.destination, staged(QStringLiteral("first [xyz789].webm")));
}

// ---------------------------------------------------------------- site text in the output

// The metadata line comes before the download and carries whatever the
// uploader wrote; none of it may decide how a failure is classified or shown.
TEST_F(EngineRun, SiteTextInTheMetadataNeverDecidesAFailure) {
  // Writes the line through QJsonDocument so that quotes in a title are escaped, and in compact
  // form so that it stays a single line. Each one also has an uploader called "error: 429", which
  // would mislead a plain text search in every case that uses it.
  const auto metadata = [](const QString& title, const QString& description) {
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("id"), QStringLiteral("abc123")},
                                                       {QStringLiteral("title"), title},
                                                       {QStringLiteral("description"), description},
                                                       {QStringLiteral("uploader"), QStringLiteral("error: 429")},
                                                       {QStringLiteral("_filename"), QStringLiteral("{dir}/x.webm")}})
                                 .toJson(QJsonDocument::Compact));
  };
  const QString postprocessing = QStringLiteral("ERROR: Postprocessing: Conversion failed!");
  struct Case {
    const char* name;
    QStringList lines;
    QString message;
  };
  // The rows put words that would normally decide a category into the title or description, before
  // or after the real error line. The expected message is that error line, or the exit code if
  // there is none. The NaN row is not valid JSON for Qt, yet its text must be kept out of the
  // message just like readable metadata.
  const std::vector<Case> cases = {
      {"captcha",
       {metadata(QStringLiteral("How to solve a captcha"), QString()),
        QStringLiteral("__VELMORA_PROGRESS__finished|10|10|0|NA|NA|NA"), postprocessing},
       postprocessing},
      {"rate limit",
       {metadata(QStringLiteral("Rate limit demo"), QStringLiteral("HTTP Error 429: Too Many Requests")),
        postprocessing},
       postprocessing},
      {"bot check after the error line",
       {postprocessing, metadata(QStringLiteral("Sign in to confirm you're not a bot"), QStringLiteral("captcha"))},
       postprocessing},
      {"an engine too old, in a description",
       {metadata(QStringLiteral("x"), QStringLiteral("yt-dlp: error: no such option: --x")), postprocessing},
       postprocessing},
      {"metadata our parser refuses",
       {QStringLiteral(R"({"title": "ERROR: captcha", "aspect_ratio": NaN})")},
       QStringLiteral("yt-dlp exited with code 1")},
      {"nothing but metadata",
       {metadata(QStringLiteral("ERROR: age-restricted"), QString())},
       QStringLiteral("yt-dlp exited with code 1")},
  };
  for (const auto& c : cases) {
    FakeYtDlp fake({run(c.lines, 1)});
    try {
      DownloadEngine(fake.path(), QString()).download(request_in_staging(audio_request()));
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.message(), c.message) << c.name;
      EXPECT_EQ(error.category(), ErrorCategory::unknown) << c.name;
      // The controller classifies the stored message again.
      EXPECT_EQ(classify_error(error.message()), ErrorCategory::unknown) << c.name;
    }
  }
}

// The title contains the phrase that normally triggers the run without cookies, while the real
// error is a 404. A Chrome store is set up and chosen, so a retry would be possible; the single
// recorded call shows that the phrase in the title did not cause one.
TEST_F(EngineRun, CookieDatabaseTextInATitleDoesNotRepeatTheJob) {
  TempDir local;
  test::write_text(local.file(QStringLiteral("Google/Chrome/User Data/Default/Network/Cookies")), QStringLiteral("x"));
  ScopedEnv env;
  env.set("LOCALAPPDATA", local.path());
  FakeYtDlp fake({run({QStringLiteral(R"({"id": "abc123", "title": "Could not copy Chrome cookie database"})"),
                       QStringLiteral("ERROR: Unable to download video data: HTTP Error 404: Not Found")},
                      1)});
  DownloadRequest request = request_in_staging(audio_request());
  request.youtube_cookies_from_browser = QStringLiteral("chrome");
  EXPECT_THROW(DownloadEngine(fake.path(), QString()).download(request), DownloadError);
  EXPECT_EQ(fake.calls().size(), 1);
}

// A title may contain our marker texts; only lines in our own form count.
TEST_F(EngineRun, MarkerTextInATitleLeavesTheResultAlone) {
  const QString title = QStringLiteral("__VELMORA_PROGRESS__finished|1|2|3 __VELMORA_DESTINATION__\"/etc/passwd\"");
  // Uses full-width bars instead of '|', so the marker text is part of a real file name. The name
  // must survive the destination line and the tidying unchanged.
  const QString file = QStringLiteral("NA - __VELMORA_PROGRESS__finished｜1｜2｜3 [abc123].mp3");
  const QString metadata = QString::fromUtf8(
      QJsonDocument(QJsonObject{{QStringLiteral("id"), QStringLiteral("abc123")}, {QStringLiteral("title"), title}})
          .toJson(QJsonDocument::Compact));
  FakeYtDlp fake(
      {run({metadata, QStringLiteral("__VELMORA_PROGRESS__downloading|5|10|1|NA|NA|NA"), destination_line(file)}, 0,
           {{file, QStringLiteral("audio")}})});
  Recorder recorder;
  const DownloadResult result =
      DownloadEngine(fake.path(), QString()).download(request_in_staging(audio_request()), recorder.observer());
  EXPECT_EQ(result.destinations, QStringList{staged(file)});
  EXPECT_EQ(result.title, title);
  // One update from the real progress line and one from the engine at the end. Had the title been
  // read as progress, there would be another "finished" and the first update would hold 1 byte
  // instead of 5.
  EXPECT_EQ(recorder.statuses, (QStringList{QStringLiteral("downloading"), QStringLiteral("finished")}));
  EXPECT_EQ(recorder.updates.first().downloaded_bytes, 5);
}

// ---------------------------------------------------------------- shared staging folder

// Another job for the same media works in the same flat staging folder: its
// finished file, the streams it is about to merge and its partial files all
// carry the same bracketed id.
TEST_F(EngineRun, AJobTakesNoFileOfAnotherJobForTheSameMedia) {
  // Maps file names to contents for the other job. A search by the id abc123 alone would match all
  // of them, among them a finished mp4 and separate streams with ordinary endings, so the id is
  // not enough to claim a file.
  const QJsonObject other_job{{QStringLiteral("Other [abc123].mp4"), QStringLiteral("finished video")},
                              {QStringLiteral("Other [abc123].f137.mp4"), QStringLiteral("video stream")},
                              {QStringLiteral("Other [abc123].f140.m4a"), QStringLiteral("audio stream")},
                              {QStringLiteral("Other [abc123].f251.webm.part"), QStringLiteral("partial")},
                              {QStringLiteral("Other [abc123].f251.webm.part-Frag3"), QStringLiteral("fragment")},
                              {QStringLiteral("Other [abc123].f251.webm.ytdl"), QStringLiteral("resume")},
                              {QStringLiteral("Other [abc123].temp.mp4"), QStringLiteral("merging")}};
  const QString metadata = QStringLiteral(R"({"id": "abc123", "title": "x", "_filename": "{dir}/x [abc123].webm"})");
  struct Case {
    const char* name;
    QStringList lines;
    QJsonObject own_files;
    // Names without folder, in the order the result lists them.
    QStringList expected;  // empty: the job fails as output
  };
  const std::vector<Case> cases = {
      {"announced file is there",
       {metadata, destination_line(QStringLiteral("x [abc123].mp3"))},
       {{QStringLiteral("x [abc123].mp3"), QStringLiteral("mp3")}},
       {QStringLiteral("x [abc123].mp3")}},
      {"announced file converted afterwards",
       {metadata, destination_line(QStringLiteral("x [abc123].m4a"))},
       {{QStringLiteral("x [abc123].mp3"), QStringLiteral("mp3")}},
       {QStringLiteral("x [abc123].mp3")}},
      {"nothing of our own: working files are never a result",
       {metadata, destination_line(QStringLiteral("x [abc123].m4a"))},
       {{QStringLiteral("x [abc123].m4a.part"), QStringLiteral("partial")}},
       {}},
  };
  for (const auto& c : cases) {
    // A new folder per case, so files written for one case cannot be picked up as the result of
    // the next.
    TempDir folder;
    for (auto it = other_job.begin(); it != other_job.end(); ++it) {
      test::write_text(folder.file(it.key()), it.value().toString());
      // Written before this job started.
      QFile file(folder.file(it.key()));
      // setFileTime works on an open file, hence the opening before the time is changed.
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      // Two minutes back puts these files clearly before the job's start, while the fake writes
      // its own files during the run. Left at the current time, the two groups could not be told
      // apart by age.
      ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-120), QFileDevice::FileModificationTime));
    }
    FakeYtDlp fake({run(c.lines, 0, c.own_files)});
    DownloadRequest request = audio_request();
    request.output_directory = folder.path();
    // Stays empty if download throws, which is what an empty expectation stands for. A case that
    // expects a file therefore also fails on an unexpected exception.
    QStringList taken;
    try {
      for (const QString& path : DownloadEngine(fake.path(), QString()).download(request).destinations) {
        taken << QFileInfo(path).fileName();
      }
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.category(), ErrorCategory::output) << c.name;
    }
    EXPECT_EQ(taken, c.expected) << c.name;
    // The other job still needs its files, so they must be there under their old names after
    // success and after failure alike.
    for (auto it = other_job.begin(); it != other_job.end(); ++it) {
      EXPECT_TRUE(QFileInfo::exists(folder.file(it.key()))) << c.name << ": " << it.key().toStdString();
    }
  }
}

// ---------------------------------------------------------------- engine options

TEST_F(EngineRun, AnOptionTheEngineDoesNotKnowFailsTheJobAtOnce) {
  // The last argument lists options this fake does not know. The scenario itself would succeed, so
  // a failure has to come from the option check made before the download.
  FakeYtDlp fake({run({destination_line(QStringLiteral("a [abc123].mp3"))}, 0,
                      {{QStringLiteral("a [abc123].mp3"), QStringLiteral("x")}})},
                 std::nullopt, {QStringLiteral("--progress-delta")});
  const DownloadEngine engine(fake.path(), QString());
  // Uses the same engine object twice. The second job must fail in the same way from the
  // remembered answer, which is why a single option check is expected after the loop.
  for (int job = 0; job < 2; ++job) {
    Recorder recorder;
    try {
      engine.download(request_in_staging(audio_request()), recorder.observer());
      ADD_FAILURE() << "job " << job << " ran";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.category(), ErrorCategory::engine);
      EXPECT_EQ(error.message(),
                QStringLiteral("Die Download-Engine kennt die Option --progress-delta nicht. Bitte die "
                               "Download-Engine aktualisieren."));
      // Classifying the finished text again must give the same category, so the German wording has
      // to be recognised by classify_error. Changing the message means checking that function too.
      EXPECT_EQ(classify_error(error.message()), ErrorCategory::engine);
    }
  }
  EXPECT_TRUE(fake.calls().isEmpty()) << "no download was started";
  EXPECT_EQ(fake.option_checks(), 1) << "the engine is asked once";
}

// Follows one engine object through four downloads and counts the option checks: one for the first
// two, a second when subtitles bring in new arguments, a third after the program file changes. The
// answer is therefore remembered per option and per state of the file.
TEST_F(EngineRun, AnEngineThatKnowsEveryOptionIsAskedOncePerVersion) {
  const QJsonObject success = run({destination_line(QStringLiteral("a [abc123].mp3"))}, 0,
                                  {{QStringLiteral("a [abc123].mp3"), QStringLiteral("x")}});
  FakeYtDlp fake({success});
  const DownloadEngine engine(fake.path(), QString());
  engine.download(request_in_staging(audio_request()));
  // The same request again: both downloads run, as the call count below shows, but the options are
  // already known and no further check is made.
  engine.download(request_in_staging(audio_request()));
  EXPECT_EQ(fake.option_checks(), 1);
  EXPECT_EQ(fake.calls().size(), 2);

  // Options not asked about yet (subtitles) are checked once more.
  DownloadRequest with_subtitles = request_in_staging(audio_request());
  with_subtitles.subtitles_option = QStringLiteral("all");
  engine.download(with_subtitles);
  EXPECT_EQ(fake.option_checks(), 2);

  // A replaced engine (update, rollback) is a new version and asked again.
  QFile file(fake.path());
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  // Moving the time a minute ahead stands in for a replaced program at the same path, and makes
  // sure that the new time differs from the remembered one even on a coarse clock.
  ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
  // Closed before the next download because Linux can refuse to start a file that is still open
  // for writing.
  file.close();
  engine.download(request_in_staging(audio_request()));
  EXPECT_EQ(fake.option_checks(), 3);
}

}  // namespace
}  // namespace velmora
