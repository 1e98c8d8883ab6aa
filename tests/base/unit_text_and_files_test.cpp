/*
 * Pins down three groups of helpers that share no state: Unicode text functions, atomic file
 * writes and moves, and the folder layout for downloads. The text and layout tests mostly walk
 * tables of inputs with their expected results and print the input when a row fails. The file
 * tests work in a temporary folder and read the files back after both successful and refused
 * operations, since a refusal must leave the old content in place.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/atomic_file.h"
#include "base/download_layout.h"
#include "base/errors.h"
#include "base/text.h"
#include "support.h"

namespace velmora {
namespace {

TEST(Text, FoldingAndDecomposition) {
  struct Case {
    QString input, folded, stripped;
  };
  // Folding and stripping differ per row. "Straße" folds to "strasse", one letter longer, but has
  // no mark to strip. "ÉCOLE" keeps its accent when folded and loses it when stripped, because É
  // decomposes into E plus a combining mark. The ligature in "ﬁle" becomes two letters either way,
  // which takes compatibility decomposition in the stripping too.
  const std::vector<Case> cases = {
      {QStringLiteral("Straße"), QStringLiteral("strasse"), QStringLiteral("Straße")},
      {QStringLiteral("ÉCOLE"), QStringLiteral("école"), QStringLiteral("ECOLE")},
      {QStringLiteral("ﬁle"), QStringLiteral("file"), QStringLiteral("file")},
      {QStringLiteral("日本語"), QStringLiteral("日本語"), QStringLiteral("日本語")},
      {QStringLiteral("Ωmega"), QStringLiteral("ωmega"), QStringLiteral("Ωmega")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(case_fold(c.input), c.folded) << c.input.toStdString();
    EXPECT_EQ(strip_combining_marks(c.input), c.stripped) << c.input.toStdString();
  }
}

TEST(Text, CodePointsAndLoneSurrogates) {
  // The emoji lies above U+FFFF and takes two UTF-16 units, so QString counts 1 + 2 + 1 = 4 where
  // there are 3 code points.
  const QString emoji = QString::fromUcs4(U"a\U0001F600b");
  EXPECT_EQ(emoji.size(), 4);
  EXPECT_EQ(code_point_count(emoji), 3);
  QString broken = QStringLiteral("x");
  // A high surrogate followed by "y" has no partner. It is replaced by U+FFFD, not dropped, so the
  // length stays 3, and case_fold has to do the same.
  broken.append(QChar(0xD800));
  broken.append(QStringLiteral("y"));
  EXPECT_EQ(without_lone_surrogates(broken), QStringLiteral("x\uFFFDy"));
  EXPECT_EQ(case_fold(broken), QStringLiteral("x\uFFFDy"));
}

TEST(Text, LongLinesAreClippedWithAnEllipsisNeverInsideASurrogatePair) {
  const QString emoji = QString::fromUcs4(U"\U0001F600");
  struct Case {
    QString text;
    qsizetype limit;
    QString expected;
  };
  // The limit counts UTF-16 units and includes the ellipsis. "eleven char" has 11 units, so a
  // limit of 10 keeps 9 and adds one. With limit 4, three units remain for text: "ab" plus half a
  // pair shrinks to "ab", while "a" plus a whole pair fits exactly.
  const Case cases[] = {
      {QStringLiteral("short"), 10, QStringLiteral("short")},
      {QStringLiteral("exactly10!"), 10, QStringLiteral("exactly10!")},
      {QStringLiteral("eleven char"), 10, QStringLiteral("eleven ch\u2026")},
      // Cutting after 3 code units would split the pair: the whole pair goes.
      {QStringLiteral("ab") + emoji + QStringLiteral("cd"), 4, QStringLiteral("ab\u2026")},
      {QStringLiteral("a") + emoji + QStringLiteral("cd"), 4, QStringLiteral("a") + emoji + QStringLiteral("\u2026")},
  };
  for (const Case& c : cases) EXPECT_EQ(clipped_line(c.text, c.limit), c.expected) << c.text.toStdString();
  // Without a limit argument the cap is MAX_SHOWN_LINE, again with the ellipsis counted in.
  EXPECT_EQ(clipped_line(QString(3'000'000, u'y')).size(), MAX_SHOWN_LINE);
}

TEST(AtomicFile, ReplacesWholeAndKeepsOldFileOnFailure) {
  test::TempDir dir;
  const QString path = dir.file(QStringLiteral("sub/settings.json"));
  replace_file_atomically(path, dir.file(QStringLiteral("sub/settings.tmp")), "old");
  write_file_atomically(path, "new");
  EXPECT_EQ(test::read_text(path), QStringLiteral("new"));
  // Both writes must have cleared away their temporary files; settings.json is the one file
  // listed.
  EXPECT_EQ(QDir(dir.file(QStringLiteral("sub"))).entryList(QDir::Files), QStringList{QStringLiteral("settings.json")});
  // The temporary file cannot be written (its folder is missing): the old file stays.
  EXPECT_THROW(replace_file_atomically(path, dir.file(QStringLiteral("missing/x.tmp")), "broken"), FileError);
  EXPECT_EQ(test::read_text(path), QStringLiteral("new"));
}

TEST(AtomicFile, MoveNeverOverwrites) {
  test::TempDir dir;
  test::write_text(dir.file(QStringLiteral("a")), QStringLiteral("A"));
  test::write_text(dir.file(QStringLiteral("b")), QStringLiteral("B"));
  // A plain POSIX rename would silently replace "b". The refusal must leave both files alone: "b"
  // is read back here, and "a" is still there to be moved to "c" below.
  EXPECT_THROW(move_file(dir.file(QStringLiteral("a")), dir.file(QStringLiteral("b"))), FileError);
  EXPECT_EQ(test::read_text(dir.file(QStringLiteral("b"))), QStringLiteral("B"));
  move_file(dir.file(QStringLiteral("a")), dir.file(QStringLiteral("c")));
  EXPECT_EQ(test::read_text(dir.file(QStringLiteral("c"))), QStringLiteral("A"));
  EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("a"))));
}

TEST(DownloadLayout, FindsTheRootAtOrAboveTheChosenFolder) {
  test::TempDir dir;
  const QString base = dir.path();
  struct Case {
    QString chosen, root;
  };
  // The root's name is matched without regard to case and keeps the spelling of the chosen path,
  // even from two levels below it. Where no part matches, the name is appended, after "a/.." and
  // the trailing slash have been resolved; "a" need not exist for that.
  const std::vector<Case> cases = {
      {base, base + QStringLiteral("/Velmora Downloader")},
      {base + QStringLiteral("/Velmora Downloader"), base + QStringLiteral("/Velmora Downloader")},
      {base + QStringLiteral("/VELMORA DOWNLOADER/downloads/Queue"), base + QStringLiteral("/VELMORA DOWNLOADER")},
      {base + QStringLiteral("/a/../b/"), base + QStringLiteral("/b/Velmora Downloader")},
  };
  for (const Case& c : cases) {
    const DownloadLayout layout = download_layout(c.chosen, false);
    EXPECT_EQ(layout.root_directory, c.root) << c.chosen.toStdString();
    EXPECT_EQ(layout.queue_directory, c.root + QStringLiteral("/downloads/Queue"));
    EXPECT_EQ(layout.live_directory, c.root + QStringLiteral("/downloads/Live"));
    EXPECT_EQ(layout.in_progress_directory, c.root + QStringLiteral("/temp"));
    // Failed downloads have no folder of their own; they share the temporary one.
    EXPECT_EQ(layout.failed_directory, layout.temporary_directory);
  }
  // Passing false only computes paths, so the lookups above must have left the disk untouched. The
  // call with true then creates the folders.
  EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/Velmora Downloader")));
  const DownloadLayout created = download_layout(base, true);
  for (const QString& folder : {created.temporary_directory, created.queue_directory, created.live_directory}) {
    EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
  }
  // The tilde is expanded by the function, as no shell is involved. Passing false keeps the test
  // from creating folders in the real home directory.
  EXPECT_EQ(download_layout(QStringLiteral("~/x"), false).root_directory,
            QDir::homePath() + QStringLiteral("/x/Velmora Downloader"));
}

}  // namespace
}  // namespace velmora
