// Reading the engine's output: which lines are ours, which are the engine's
// own messages, which staging files are finished results, and which option an
// engine refused.
#include <gtest/gtest.h>

#include "engine/engine_options.h"
#include "engine/output_files.h"
#include "engine/output_lines.h"
#include "support.h"

namespace velmora {
namespace {

// The kind depends on how a line begins. A marker must stand in the first column, so one leading
// space makes it a diagnostic, while a metadata object may have blanks around it. Marker text
// inside a JSON title does not change the kind. NaN is accepted although strict JSON has no such
// value, and "{broken" shows that an opening brace alone is not enough.
TEST(OutputLines, OnlyOurOwnFormCountsAsAMarkerAndMetadataIsNeverADiagnostic) {
  struct Case {
    QString line;
    OutputLineKind kind;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("__VELMORA_PROGRESS__downloading|1|2|3"), OutputLineKind::progress},
      {QStringLiteral("__VELMORA_DESTINATION__\"/m/a [x].mp3\""), OutputLineKind::destination},
      {QStringLiteral(R"({"id": "x", "title": "How to solve a captcha"})"), OutputLineKind::metadata},
      {QStringLiteral(R"(  {"title": "Rate limit demo", "aspect_ratio": NaN}  )"), OutputLineKind::metadata},
      {QStringLiteral(R"({"title": "__VELMORA_PROGRESS__finished|1|2|3"})"), OutputLineKind::metadata},
      {QStringLiteral("ERROR: Postprocessing: Conversion failed!"), OutputLineKind::diagnostic},
      {QStringLiteral("WARNING: __VELMORA_PROGRESS__ in a message"), OutputLineKind::diagnostic},
      {QStringLiteral(" __VELMORA_DESTINATION__\"/m/a [x].mp3\""), OutputLineKind::diagnostic},
      {QStringLiteral("{broken"), OutputLineKind::diagnostic},
      {QString(), OutputLineKind::diagnostic},
  };
  for (const auto& c : cases) {
    // Compared as integers so that a failing row prints two readable numbers.
    EXPECT_EQ(static_cast<int>(output_line_kind(c.line)), static_cast<int>(c.kind)) << c.line.toStdString();
  }
}

// The choice falls from an error line to another diagnostic and then to a text made from the exit
// code. In the first row "ERROR: second" wins over the earlier error and also over the later
// "cleanup", and its surrounding blanks are removed.
TEST(OutputLines, FailureMessageIsTheMostUsefulDiagnostic) {
  struct Case {
    const char* name;
    QStringList lines;
    QString expected;
  };
  const std::vector<Case> cases = {
      {"last error line",
       {QStringLiteral("ERROR: first"), QStringLiteral("  ERROR: second  "), QStringLiteral("cleanup")},
       QStringLiteral("ERROR: second")},
      {"an error line inside metadata is no message",
       {QStringLiteral("WARNING: slow"), QStringLiteral(R"({"title": "ERROR: captcha"})"), QStringLiteral("  ")},
       QStringLiteral("WARNING: slow")},
      {"markers are no message",
       {QStringLiteral("__VELMORA_PROGRESS__error|1|2|3"), QStringLiteral("__VELMORA_DESTINATION__\"error: x\"")},
       QStringLiteral("yt-dlp exited with code 4")},
      {"nothing at all", {}, QStringLiteral("yt-dlp exited with code 4")},
  };
  for (const auto& c : cases) {
    // The lines are filtered before a message is picked, so error words inside metadata or markers
    // cannot be chosen. The 4 is the exit code that shows up in the fallback text.
    EXPECT_EQ(failure_message(diagnostic_lines(c.lines), 4), c.expected) << c.name;
  }
}

TEST(OutputFiles, WorkingFilesAreNeverResults) {
  struct Case {
    QString name;
    bool working;
  };
  // The rows come in near pairs. ".f4v" is a plain extension, while ".f137" directly before the
  // extension marks a single format; "no.f1 und mehr" has the same shape in the middle of a title
  // and stays a result. The ".PART" row shows that case does not matter.
  const std::vector<Case> cases = {
      {QStringLiteral("Song [abc].mp3"), false},
      {QStringLiteral("Clip [abc].mp4"), false},
      {QStringLiteral("Clip [abc].fr.vtt"), false},
      {QStringLiteral("Clip [abc].f4v"), false},
      {QStringLiteral("Film no.f1 und mehr [abc].mkv"), false},
      {QStringLiteral("Clip [abc].mp4.part"), true},
      {QStringLiteral("Clip [abc].mp4.PART"), true},
      {QStringLiteral("Clip [abc].mp4.part-Frag12"), true},
      {QStringLiteral("Clip [abc].mp4.part-Frag12.part"), true},
      {QStringLiteral("Clip [abc].flv.part-Seg1-Frag2"), true},
      {QStringLiteral("Clip [abc].mp4.ytdl"), true},
      {QStringLiteral("Clip [abc].temp"), true},
      {QStringLiteral("Clip [abc].temp.mp3"), true},
      {QStringLiteral("Clip [abc].keyframes.temp.mp4"), true},
      {QStringLiteral("Clip [abc].orig.m4a"), true},
      {QStringLiteral("Clip [abc].f137.mp4"), true},
      {QStringLiteral("Clip [abc].f251-drc.webm"), true},
      {QStringLiteral("Clip [abc].fhls-720p.mp4"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_working_file(c.name), c.working) << c.name.toStdString();
}

TEST(OutputFiles, ReportedFilesWinAndOthersAreLookedForOnlyWhenOneIsMissing) {
  test::TempDir folder;
  // One finished file with two subtitles, one unfinished subtitle, and a second title with the
  // same id in brackets. The second title shows whether a lookup went by stem or by id.
  for (const char* name : {"x [abc].mp3", "x [abc].en.vtt", "x [abc].de.vtt", "x [abc].en.srt.part", "Other [abc].mp4",
                           "Other [abc].en.vtt", "Other [abc].f140.m4a"}) {
    test::write_text(folder.file(QString::fromUtf8(name)), QStringLiteral("x"));
  }
  // Sorting the bare file names keeps the checks independent of the order in which the paths are
  // returned.
  const auto names = [](const QStringList& paths) {
    QStringList result;
    for (const QString& path : paths) result << QFileInfo(path).fileName();
    result.sort();
    return result;
  };
  const QString mp3 = folder.file(QStringLiteral("x [abc].mp3"));
  // Already in sorted order, as names() returns it; the .srt.part file is missing because it is
  // unfinished.
  const QStringList own{QStringLiteral("x [abc].de.vtt"), QStringLiteral("x [abc].en.vtt"),
                        QStringLiteral("x [abc].mp3")};
  // Announced and there: the file and its subtitles, nothing else with the id.
  EXPECT_EQ(names(resolve_job_outputs({folder.file(QStringLiteral("x [abc].webm")), mp3}, {mp3}, folder.path(),
                                      QStringLiteral("abc"))),
            own);
  // Nothing announced, the metadata's file there: the same.
  EXPECT_EQ(names(resolve_job_outputs({mp3}, {}, folder.path(), QStringLiteral("abc"))), own);
  // Announced under the name before conversion: its stem finds it.
  EXPECT_EQ(
      names(resolve_job_outputs({folder.file(QStringLiteral("x [abc].m4a"))},
                                {folder.file(QStringLiteral("x [abc].m4a"))}, folder.path(), QStringLiteral("abc"))),
      own);
  // Neither the name nor its stem is there: the id is the last resort, still
  // without working files, and only for files written since the run began.
  EXPECT_EQ(
      names(resolve_job_outputs({folder.file(QStringLiteral("y [abc].m4a"))},
                                {folder.file(QStringLiteral("y [abc].m4a"))}, folder.path(), QStringLiteral("abc"),
                                QDateTime::currentDateTime().addSecs(-60))),
      (QStringList{QStringLiteral("Other [abc].en.vtt"), QStringLiteral("Other [abc].mp4"),
                   QStringLiteral("x [abc].de.vtt"), QStringLiteral("x [abc].en.vtt"), QStringLiteral("x [abc].mp3")}));
  // With a start time 60 seconds ahead, the files just written count as older than the run, so the
  // search by id returns nothing.
  EXPECT_EQ(names(resolve_job_outputs({folder.file(QStringLiteral("y [abc].m4a"))},
                                      {folder.file(QStringLiteral("y [abc].m4a"))}, folder.path(),
                                      QStringLiteral("abc"), QDateTime::currentDateTime().addSecs(60))),
            QStringList());
}

TEST(EngineOptions, OptionNamesAndTheEnginesRefusal) {
  // An argument counts as an option name when it begins with "--". The values "all,-live_chat" and
  // "/m/--x/..." contain dashes further in and are left out, as is the plain "0".
  EXPECT_EQ(engine_option_names({QStringLiteral("--ignore-config"), QStringLiteral("--retries"), QStringLiteral("0"),
                                 QStringLiteral("--sub-langs"), QStringLiteral("all,-live_chat"),
                                 QStringLiteral("--output"), QStringLiteral("/m/--x/%(id)s.%(ext)s")}),
            (QStringList{QStringLiteral("--ignore-config"), QStringLiteral("--retries"), QStringLiteral("--sub-langs"),
                         QStringLiteral("--output")}));
  struct Case {
    QString output;
    std::optional<QString> refused;
  };
  // The refused option is found even when usage text comes before the error line. An engine error
  // about something else, or no output, gives no option at all.
  const std::vector<Case> cases = {
      {QStringLiteral("Usage: yt-dlp [OPTIONS] URL [URL...]\n\nyt-dlp: error: no such option: --js-runtimes"),
       QStringLiteral("--js-runtimes")},
      {QStringLiteral("yt-dlp: error: You must provide at least one URL."), std::nullopt},
      {QString(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_engine_option(c.output), c.refused) << c.output.toStdString();
}

}  // namespace
}  // namespace velmora
