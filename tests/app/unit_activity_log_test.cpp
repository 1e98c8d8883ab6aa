/*
 * Checks that log entries land in one text file per local day, that each entry stays on one line
 * whatever its message holds, and that reading joins the day files back into one list, oldest
 * first. Writing is driven by a manual clock where the date matters, while the reading tests put
 * raw bytes on disk first and then open a log on that folder. Reading is bounded by a number of
 * entries, and the oldest ones are dropped. The last test lets several threads share one log
 * object and looks for mixed lines in the files.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <thread>

#include "app/activity_log.h"
#include "base/clock.h"
#include "support.h"

namespace velmora {
namespace {

// QDateTime built from a date and a time means local time, so the epoch differs by time zone while
// the day and clock time expected in the log stay the same on every machine.
double local_epoch(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<double>(QDateTime(QDate(year, month, day), QTime(hour, minute, second)).toSecsSinceEpoch());
}

// Returns void because ASSERT_TRUE can only be used in such a function. The file closes when it
// goes out of scope, so the bytes are on disk before a log reads them.
void write_raw(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

TEST(ActivityLog, EveryEntryIsOneLineInTheFileOfItsDay) {
  test::TempDir dir;
  ManualClock clock(local_epoch(2026, 3, 1, 23, 59, 59));
  DailyActivityLog log(dir.file(QStringLiteral("logs")), clock);

  EXPECT_EQ(log.path_for(), dir.file(QStringLiteral("logs/2026-03-01.log")));
  EXPECT_EQ(log.path_for(QDate(2025, 1, 2)), dir.file(QStringLiteral("logs/2025-01-02.log")));
  EXPECT_FALSE(QDir(dir.file(QStringLiteral("logs"))).exists());  // path_for writes nothing

  // Covers the characters that could split or spoil a line: CR LF together become one space, a
  // lone LF, a lone CR and U+2028 one space each, NUL vanishes without a space ("undNUL"), and
  // blanks at both ends are cut.
  const QString first =
      log.append(QStringLiteral("  Start\r\nmit\nZeilen\rund") + QChar(0) + QStringLiteral("NUL\u2028Ende \u00e4  "));
  clock.advance(1);  // midnight: the next entry belongs to the new day
  const QString second = log.append(QStringLiteral("Neuer Tag"));

  EXPECT_EQ(first, dir.file(QStringLiteral("logs/2026-03-01.log")));
  EXPECT_EQ(second, dir.file(QStringLiteral("logs/2026-03-02.log")));
  EXPECT_EQ(test::read_text(first), QStringLiteral("[2026-03-01 23:59:59] Start mit Zeilen undNUL Ende \u00e4\n"));
  EXPECT_EQ(test::read_text(second), QStringLiteral("[2026-03-02 00:00:00] Neuer Tag\n"));

  const std::vector<ActivityLogEntry> expected = {
      {QStringLiteral("2026-03-01 23:59:59"), QStringLiteral("Start mit Zeilen undNUL Ende \u00e4")},
      {QStringLiteral("2026-03-02 00:00:00"), QStringLiteral("Neuer Tag")},
  };
  EXPECT_EQ(log.read_entries(), expected);
}

TEST(ActivityLog, ReadingKeepsTheNewestEntriesUpToTheBound) {
  test::TempDir dir;
  QByteArray older;
  QByteArray newer;
  for (int i = 0; i < 3000; ++i) older += "[2026-01-01 10:00:00] line " + QByteArray::number(i) + "\n";
  for (int i = 3000; i < 6000; ++i) newer += "[2026-01-02 10:00:00] line " + QByteArray::number(i) + "\n";
  // The newer day is written first, so the order in which the files were created cannot yield the
  // expected order by chance.
  write_raw(dir.file(QStringLiteral("2026-01-02.log")), newer);
  write_raw(dir.file(QStringLiteral("2026-01-01.log")), older);
  const DailyActivityLog log(dir.path());

  const std::vector<std::tuple<qint64, size_t, QString>> cases = {
      {DailyActivityLog::DEFAULT_READ_LIMIT, 5000, QStringLiteral("line 1000")},
      {0, 1, QStringLiteral("line 5999")},
      {-7, 1, QStringLiteral("line 5999")},
      {3001, 3001, QStringLiteral("line 2999")},
      {100000, 6000, QStringLiteral("line 0")},
  };
  for (const auto& [limit, size, oldest] : cases) {
    const auto entries = log.read_entries(limit);
    // Must stop the test on a mismatch, since front() and back() are undefined on an empty vector.
    ASSERT_EQ(entries.size(), size) << limit;
    EXPECT_EQ(entries.front().message, oldest) << limit;
    EXPECT_EQ(entries.back().message, QStringLiteral("line 5999")) << limit;
  }
}

TEST(ActivityLog, ReadsForeignAndDamagedLines) {
  test::TempDir dir;
  write_raw(dir.file(QStringLiteral("2026-01-01.log")),
            "no stamp here\r\n"
            "\n"
            "   [2026-01-01 08:00:00] trimmed   \n"
            "[unclosed stamp\n"
            "[a] [b] c\n"
            "[2026-01-01 09:00:00] bad \xff byte\r"
            "last line without break");
  write_raw(dir.file(QStringLiteral("notes.txt")), "[2026-01-01 10:00:00] not a log file\n");
  const DailyActivityLog log(dir.path());
  // The stamp is the text up to the first closing bracket and is not checked to be a date, hence
  // "a" with the rest "[b] c". A line without a complete stamp keeps its whole text and gets an
  // empty stamp. Blank lines are skipped, a lone CR ends a line, and the invalid byte 0xff turns
  // into U+FFFD.
  const std::vector<ActivityLogEntry> expected = {
      {QString(), QStringLiteral("no stamp here")},
      {QStringLiteral("2026-01-01 08:00:00"), QStringLiteral("trimmed")},
      {QString(), QStringLiteral("[unclosed stamp")},
      {QStringLiteral("a"), QStringLiteral("[b] c")},
      {QStringLiteral("2026-01-01 09:00:00"), QStringLiteral("bad \ufffd byte")},
      {QString(), QStringLiteral("last line without break")},
  };
  EXPECT_EQ(log.read_entries(), expected);
  EXPECT_TRUE(DailyActivityLog(dir.file(QStringLiteral("missing"))).read_entries().empty());
}

TEST(ActivityLog, LinesFromManyThreadsStayWhole) {
  test::TempDir dir;
  DailyActivityLog log(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The log is shared by reference, but t is copied because the loop changes it while the thread
    // runs.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i)
        log.append(QStringLiteral("thread %1 entry %2 %3").arg(t).arg(i).arg(QString(200, 'x')));
    });
  }
  for (auto& thread : threads) thread.join();

  const QRegularExpression whole(
      QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] thread \\d entry \\d+ x{200}$"));
  const auto entries = log.read_entries();
  // 4 threads times 200 entries make 800, well under the default reading bound of 5000, so a lower
  // count means lost or merged lines.
  EXPECT_EQ(entries.size(), 800u);
  // Goes through all day files, as a run across midnight may spread the entries over two.
  for (const QString& file : QDir(dir.path()).entryList({QStringLiteral("*.log")})) {
    for (const QString& line : test::read_text(dir.file(file)).split('\n', Qt::SkipEmptyParts))
      EXPECT_TRUE(whole.match(line).hasMatch()) << line.toStdString();
  }
}

}  // namespace
}  // namespace velmora
