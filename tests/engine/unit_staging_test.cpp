/*
 * Checks the life of a job's files: where they are staged, how finished ones are moved to the
 * final folder, how a failed job is noted and how its leftovers are deleted. The fixture derives a
 * set of paths from a temporary base folder, and the tests write small text files whose content
 * shows later which file ended up where. The marker taken from a job's source links these steps,
 * since it is the id that the file names carry in brackets. The last test runs the migration of
 * older folder trees, which works on a base folder of its own.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "base/errors.h"
#include "engine/staging.h"
#include "support.h"

namespace velmora {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// base_ must be declared before paths_: members are initialised in declaration order, and the
// constructor reads base_.path() to fill paths_.
class Staging : public ::testing::Test {
 protected:
  Staging() : paths_(staging_paths(base_.path())) {}
  QString temp(const QString& name) const { return QDir(paths_.temporary_directory).filePath(name); }
  QString final(const QString& name) const { return QDir(paths_.final_directory).filePath(name); }

  TempDir base_;
  StagingPaths paths_;
};

TEST_F(Staging, PathsFollowTheLayoutAndNameTheStagingFolderByRole) {
  const QString root = base_.file(QStringLiteral("Velmora Downloader"));
  EXPECT_EQ(paths_.root_directory, root);
  EXPECT_EQ(paths_.final_directory, root + QStringLiteral("/downloads/Queue"));
  EXPECT_EQ(paths_.live_directory, root + QStringLiteral("/downloads/Live"));
  // The three roles have separate fields but share one folder, so code that lists or cleans one of
  // them also meets the files of the other two.
  for (const QString& role : {paths_.temporary_directory, paths_.in_progress_directory, paths_.failed_directory}) {
    EXPECT_EQ(role, root + QStringLiteral("/temp"));
  }
  // Nothing in the test creates this folder, so staging_paths() has to do it.
  EXPECT_TRUE(QFileInfo(paths_.final_directory).isDir());
  // Passing the queue folder itself leads back to the same root and does not nest a second tree
  // inside it.
  EXPECT_EQ(staging_paths(root + QStringLiteral("/downloads/Queue")).root_directory, root);
}

// The first file is listed twice on purpose. The result has two entries in the order of first
// mention, so the repeat is neither moved again nor reported as missing.
TEST_F(Staging, FinalisingMovesAllFilesOfAJobInOrder) {
  write_text(temp(QStringLiteral("Clip [abc123].mp4")), QStringLiteral("video"));
  write_text(temp(QStringLiteral("Clip [abc123].en.vtt")), QStringLiteral("subs"));
  const QStringList moved =
      finalize_media_files({temp(QStringLiteral("Clip [abc123].mp4")), temp(QStringLiteral("Clip [abc123].en.vtt")),
                            temp(QStringLiteral("Clip [abc123].mp4"))},
                           paths_);
  EXPECT_EQ(moved,
            (QStringList{final(QStringLiteral("Clip [abc123].mp4")), final(QStringLiteral("Clip [abc123].en.vtt"))}));
  // The content is read at the new place and the old path is checked too, which tells a move from
  // a copy.
  EXPECT_EQ(read_text(moved.first()), QStringLiteral("video"));
  EXPECT_FALSE(QFileInfo::exists(temp(QStringLiteral("Clip [abc123].mp4"))));

  write_text(temp(QStringLiteral("one [x1y2z3].mp3")), QStringLiteral("a"));
  EXPECT_EQ(finalize_media(temp(QStringLiteral("one [x1y2z3].mp3")), paths_),
            final(QStringLiteral("one [x1y2z3].mp3")));
}

// A job is moved as a whole or not at all. In the first two attempts a movable file comes first
// and the faulty one second, so a function that checked and moved file by file would already have
// moved the video.
TEST_F(Staging, FinalisingMovesNothingWhenAnyCheckFails) {
  write_text(temp(QStringLiteral("Clip [abc123].mp4")), QStringLiteral("new video"));
  write_text(temp(QStringLiteral("Clip [abc123].en.vtt")), QStringLiteral("new subs"));
  // This older file occupies the target of the subtitles; it must keep its content.
  write_text(final(QStringLiteral("Clip [abc123].en.vtt")), QStringLiteral("old subs"));
  const QStringList job{temp(QStringLiteral("Clip [abc123].mp4")), temp(QStringLiteral("Clip [abc123].en.vtt"))};
  try {
    finalize_media_files(job, paths_);
    ADD_FAILURE();
  } catch (const TargetExists& error) {
    EXPECT_EQ(error.message(), QStringLiteral("Zieldatei existiert bereits: Clip [abc123].en.vtt"));
    EXPECT_EQ(error.existing_path(), final(QStringLiteral("Clip [abc123].en.vtt")));
  }
  // After the refusal the video is still staged, its target is still free and the old subtitles
  // are untouched.
  EXPECT_TRUE(QFileInfo::exists(job.at(0)));
  EXPECT_FALSE(QFileInfo::exists(final(QStringLiteral("Clip [abc123].mp4"))));
  EXPECT_EQ(read_text(final(QStringLiteral("Clip [abc123].en.vtt"))), QStringLiteral("old subs"));

  // The second way to fail is a listed file that does not exist; the full path is part of the
  // message.
  const QString gone = temp(QStringLiteral("gone [abc123].m4a"));
  try {
    finalize_media_files({job.at(0), gone}, paths_);
    ADD_FAILURE();
  } catch (const NotFound& error) {
    EXPECT_EQ(error.message(), QStringLiteral("Fertige temporäre Datei fehlt: ") + gone);
  }
  EXPECT_TRUE(QFileInfo::exists(job.at(0)));
  // An empty list is an error too, so a job that reported no files cannot pass as finished.
  try {
    finalize_media_files({}, paths_);
    ADD_FAILURE();
  } catch (const NotFound& error) {
    EXPECT_EQ(error.message(), QStringLiteral("Keine fertigen temporären Dateien gemeldet."));
  }
}

// The note's name is built from the job number padded to six digits and a marker. Without a
// marker, or with a blank one, "job-7" is used, so both calls want the same name and the second
// gets " (2)" before ".txt".
TEST_F(Staging, FailureNotesGetFreeNamesAndTheFixedText) {
  const QString first = archive_failed_job(paths_, 7, QStringLiteral("Artist - Title"),
                                           QStringLiteral("HTTP Error 404"), 3, std::nullopt);
  const QString second = archive_failed_job(paths_, 7, QStringLiteral("Artist - Title"), QStringLiteral("again"), 4,
                                            QStringLiteral("   "));
  EXPECT_EQ(first, temp(QStringLiteral("000007 - job-7.FEHLER.txt")));
  EXPECT_EQ(second, temp(QStringLiteral("000007 - job-7.FEHLER (2).txt")));
#ifdef _WIN32
  const QString eol = QStringLiteral("\r\n");
#else
  const QString eol = QStringLiteral("\n");
#endif
  // The last empty entry makes join() end the text with a line break. The 3 in the fourth line is
  // the attempt count passed to the first call.
  const QStringList lines{QStringLiteral("Velmora Downloader \u2013 Quarantäne"),
                          QString(),
                          QStringLiteral("Quelle: Artist - Title"),
                          QStringLiteral("Versuche: 3"),
                          QStringLiteral("Grund: HTTP Error 404"),
                          QString(),
                          QStringLiteral("Teil-Dateien dieses Jobs bleiben \u2013 falls vorhanden \u2013 direkt im "
                                         "Temp-Ordner."),
                          QString()};
  EXPECT_EQ(read_text(first), lines.join(eol));

  struct Case {
    QString marker;
    QString expected_name;
  };
  // Markers are made fit for a file name. In "../a/b?c" the separators turn into underscores and
  // the leading dots vanish, which gives "a_b_c". "__..__" has nothing left after that and becomes
  // "unbekannt", and 90 characters are cut to 80.
  for (const Case& c : {Case{QStringLiteral("abcDEF12345"), QStringLiteral("000042 - abcDEF12345.FEHLER.txt")},
                        Case{QStringLiteral("../a/b?c"), QStringLiteral("000042 - a_b_c.FEHLER.txt")},
                        Case{QStringLiteral("__..__"), QStringLiteral("000042 - unbekannt.FEHLER.txt")},
                        Case{QString(90, u'x'), QStringLiteral("000042 - %1.FEHLER.txt").arg(QString(80, u'x'))}}) {
    const QString note = archive_failed_job(paths_, 42, QStringLiteral("s"), QStringLiteral("e"), 1, c.marker);
    EXPECT_EQ(QFileInfo(note).fileName(), c.expected_name) << c.marker.toStdString();
  }
}

// A stored id wins over the link and is trimmed: " stored1 " gives "stored1" although the link has
// its own v parameter. Without one the id comes from the link.
TEST(SourceMarker, TakesTheIdTheFileNamesCarry) {
  struct Case {
    QString source;
    std::optional<QString> media_id;
    std::optional<QString> expected;
  };
  // The number of a Twitch video gets a "v" in front. A v parameter is taken on other hosts as
  // well, but the shorts path counts only on YouTube. Ids as short as "abc" are refused.
  const std::vector<Case> cases = {
      {QStringLiteral("https://youtube.com/watch?v=zzz"), QStringLiteral(" stored1 "), QStringLiteral("stored1")},
      {QStringLiteral("https://www.TWITCH.tv/Videos/123456"), std::nullopt, QStringLiteral("v123456")},
      {QStringLiteral("https://youtube.com/watch?v=abcDEF12345&t=5"), std::nullopt, QStringLiteral("abcDEF12345")},
      {QStringLiteral("https://example.org/play?x=1&v=Ab_-99z"), std::nullopt, QStringLiteral("Ab_-99z")},
      {QStringLiteral("https://youtu.be/abcDEF12345?t=42"), std::nullopt, QStringLiteral("abcDEF12345")},
      {QStringLiteral("https://youtube.com/shorts/abcDEF12345"), std::nullopt, QStringLiteral("abcDEF12345")},
      {QStringLiteral("https://m.youtube.com/live/abcDEF12345?feature=share"), std::nullopt,
       QStringLiteral("abcDEF12345")},
      {QStringLiteral("https://www.youtube.com/embed/abcDEF12345"), std::nullopt, QStringLiteral("abcDEF12345")},
      {QStringLiteral("https://youtube.com/shorts/abc"), std::nullopt, std::nullopt},
      {QStringLiteral("https://youtube.com/watch?v=abc"), std::nullopt, std::nullopt},
      {QStringLiteral("https://example.org/shorts/abcDEF12345"), std::nullopt, std::nullopt},
      {QStringLiteral("Artist - Title"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_marker_from_item(c.source, c.media_id), c.expected) << c.source.toStdString();
  }
}

// A file belongs to the job if its name holds the exact id in brackets, in either case, and it
// lies directly in the staging folder.
TEST_F(Staging, DiscardingDeletesOnlyTheJobsOwnStagingFiles) {
  // The first two names match "[v123456]". The third has one digit more and belongs to another
  // job, which a plain search for the number would miss.
  for (const QString& name : {QStringLiteral("x [v123456].mp4.part"), QStringLiteral("y [V123456].en.vtt"),
                              QStringLiteral("x [v1234567].mp4.part"), QStringLiteral("other.txt")}) {
    write_text(temp(name), QStringLiteral("x"));
  }
  // Folder and file both carry the id, yet both stay, because subfolders are not searched.
  write_text(temp(QStringLiteral("sub [v123456]/inner [v123456].part")), QStringLiteral("x"));
  write_text(final(QStringLiteral("done [v123456].mp4")), QStringLiteral("x"));

  // A blank marker deletes nothing; it identifies no job, and matching on it could take in foreign
  // files.
  EXPECT_EQ(discard_job_artifacts(paths_, QStringLiteral("   ")), 0);
  // The marker comes from the link and is not typed in, so the test also shows that it fits the
  // bracketed ids in the names.
  const auto marker = source_marker_from_item(QStringLiteral("https://www.twitch.tv/videos/123456"), std::nullopt);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(discard_job_artifacts(paths_, *marker), 2);
  EXPECT_FALSE(QFileInfo::exists(temp(QStringLiteral("x [v123456].mp4.part"))));
  EXPECT_FALSE(QFileInfo::exists(temp(QStringLiteral("y [V123456].en.vtt"))));
  for (const QString& kept :
       {temp(QStringLiteral("x [v1234567].mp4.part")), temp(QStringLiteral("other.txt")),
        temp(QStringLiteral("sub [v123456]/inner [v123456].part")), final(QStringLiteral("done [v123456].mp4"))}) {
    EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
  }
  // A staging folder that does not exist gives a count of 0 and no exception.
  StagingPaths missing = paths_;
  missing.temporary_directory = base_.file(QStringLiteral("nowhere"));
  EXPECT_EQ(discard_job_artifacts(missing, *marker), 0);
}

// Files from several older trees are merged into the current one. On a name clash the file already
// in place keeps its name and the incoming one gets a number, so neither content is lost.
TEST(LegacyLayout, OlderFoldersMergeIntoTheCurrentTree) {
  TempDir base;
  const QString root = base.file(QStringLiteral("Velmora Downloader"));
  // Joined with + because one name below contains "%2", which QString::arg() would treat as a
  // placeholder.
  auto at = [&root](const QString& relative) { return root + QLatin1Char('/') + relative; };
  write_text(at(QStringLiteral("finished downloads/Warteschlange/a.mp3")), QStringLiteral("legacy a"));
  write_text(at(QStringLiteral("downloads/Queue/a.mp3")), QStringLiteral("current a"));
  // A "%" and a digit in a name are part of the name, not a placeholder.
  write_text(at(QStringLiteral("finished downloads/Warteschlange/100%2 mix.mp3")), QStringLiteral("legacy mix"));
  // The same clash as for a.mp3, now with the "%2" in the name; the moved file must become "100%2
  // mix (2).mp3".
  write_text(at(QStringLiteral("downloads/Queue/100%2 mix.mp3")), QStringLiteral("current mix"));
  // Checks that a subfolder keeps its place below the queue folder.
  write_text(at(QStringLiteral("finished downloads/Queue/album/b.mp3")), QStringLiteral("b"));
  write_text(at(QStringLiteral("finished downloads/Live/rec.mp4")), QStringLiteral("live"));
  // A file outside the known subfolders is expected in the queue folder.
  write_text(at(QStringLiteral("finished downloads/misc.mp4")), QStringLiteral("misc"));
  write_text(at(QStringLiteral("downloads/Warteschlange/c.mp3")), QStringLiteral("c"));
  write_text(at(QStringLiteral("temp/in_progress/b.part")), QStringLiteral("partial b"));
  // Clashes with the partial file above once in_progress is dissolved; this one keeps its name and
  // the other becomes "b (2).part".
  write_text(at(QStringLiteral("temp/b.part")), QStringLiteral("flat b"));
  // Files of failed jobs are flattened, with the folder names put in front: "failed - job1 -
  // c.part".
  write_text(at(QStringLiteral("temp/failed/job1/c.part")), QStringLiteral("partial c"));
  // The live recordings' own working folder is not an older layout.
  write_text(at(QStringLiteral("temp/Live/youtube - c - t [AbCdEf12345].mkv.part")), QStringLiteral("recording"));

  const DownloadLayout layout = migrate_legacy_download_layout(base.path());
  EXPECT_EQ(layout.root_directory, root);
  const std::vector<std::pair<QString, QString>> expected = {
      {QStringLiteral("downloads/Queue/a.mp3"), QStringLiteral("current a")},
      {QStringLiteral("downloads/Queue/a (2).mp3"), QStringLiteral("legacy a")},
      {QStringLiteral("downloads/Queue/100%2 mix (2).mp3"), QStringLiteral("legacy mix")},
      {QStringLiteral("downloads/Queue/album/b.mp3"), QStringLiteral("b")},
      {QStringLiteral("downloads/Live/rec.mp4"), QStringLiteral("live")},
      {QStringLiteral("downloads/Queue/misc.mp4"), QStringLiteral("misc")},
      {QStringLiteral("downloads/Queue/c.mp3"), QStringLiteral("c")},
      {QStringLiteral("temp/b.part"), QStringLiteral("flat b")},
      {QStringLiteral("temp/b (2).part"), QStringLiteral("partial b")},
      {QStringLiteral("temp/failed - job1 - c.part"), QStringLiteral("partial c")},
      {QStringLiteral("temp/Live/youtube - c - t [AbCdEf12345].mkv.part"), QStringLiteral("recording")},
  };
  EXPECT_EQ(layout.live_working_directory, at(QStringLiteral("temp/Live")));
  for (const auto& [relative, content] : expected)
    EXPECT_EQ(read_text(at(relative)), content) << relative.toStdString();
  // The old folders must be gone once they are emptied.
  for (const QString& gone : {QStringLiteral("finished downloads"), QStringLiteral("downloads/Warteschlange"),
                              QStringLiteral("temp/in_progress"), QStringLiteral("temp/failed")}) {
    EXPECT_FALSE(QFileInfo::exists(at(gone))) << gone.toStdString();
  }
  // A second start finds nothing left to do.
  migrate_legacy_download_layout(base.path());
  // The file numbered in the first run keeps its content, and no "(3)" appears beside it.
  EXPECT_EQ(read_text(at(QStringLiteral("downloads/Queue/a (2).mp3"))), QStringLiteral("legacy a"));
  EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("downloads/Queue/a (3).mp3"))));
}

}  // namespace
}  // namespace velmora
