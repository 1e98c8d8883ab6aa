// Normalising the controller's queue rows, their labels and sort keys, the
// byte formatter and the disk-space lookup.
#include <gtest/gtest.h>

#include <QDir>
#include <QStorageInfo>
#include <algorithm>

#include "support.h"
#include "ui/disk_space.h"
#include "ui/queue_model.h"

namespace velmora {
namespace {

// Sets an id, the progress and the status code and leaves the rest at the QueueRow defaults, so a
// result depends on those inputs alone.
QueueRow row_with(const QueueProgress& progress, const QString& status_code) {
  QueueRow row;
  row.id = 1;
  row.status_code = status_code;
  row.progress = progress;
  return row;
}

struct ProgressCase {
  QueueProgress progress;
  QString status_code;
  QString shown;
};

// The type of the progress value decides its scale: the double 1.0 is a fraction and gives 100%,
// while the integer 1 is a percentage and gives 1%. Text is read as a percentage, with blanks and
// a percent sign allowed, and unreadable text gives 0%. Out-of-range numbers are clamped, so 250
// gives 100% and -3.0 gives 0%. The status then overrules the number: running stops at 99%,
// completed shows 100% even from 0.0, and pending shows 0% even from 40.
TEST(QueueValues, ProgressKeepsFractionsPercentagesAndTextsApart) {
  const std::vector<ProgressCase> cases = {
      {0.5, QStringLiteral("paused"), QStringLiteral("50%")},
      {std::int64_t{50}, QStringLiteral("paused"), QStringLiteral("50%")},
      {QStringLiteral("42.4%"), QStringLiteral("paused"), QStringLiteral("42%")},
      {QStringLiteral(" 7 "), QStringLiteral("paused"), QStringLiteral("7%")},
      {QStringLiteral("kaputt"), QStringLiteral("paused"), QStringLiteral("0%")},
      {1.0, QStringLiteral("paused"), QStringLiteral("100%")},
      {std::int64_t{1}, QStringLiteral("paused"), QStringLiteral("1%")},
      {std::int64_t{100}, QStringLiteral("running"), QStringLiteral("99%")},
      {1.0, QStringLiteral("RUNNING"), QStringLiteral("99%")},
      {0.0, QStringLiteral("completed"), QStringLiteral("100%")},
      {std::int64_t{40}, QStringLiteral("pending"), QStringLiteral("0%")},
      {std::int64_t{250}, QStringLiteral("paused"), QStringLiteral("100%")},
      {-3.0, QStringLiteral("paused"), QStringLiteral("0%")},
  };
  for (const ProgressCase& c : cases) {
    const QueueValues values = normalise_queue_row(row_with(c.progress, c.status_code));
    EXPECT_EQ(values.progress, c.shown) << c.status_code.toStdString() << " " << c.shown.toStdString();
  }
}

// One sign of activity is enough: the flag, the status code or the display text. The flag wins
// even beside the text Bereit. The display text is matched in German and English without regard to
// case, which for LÄUFT includes the umlaut.
TEST(QueueValues, ActiveFollowsFlagCodeOrStatusText) {
  struct Case {
    bool flag;
    QString code;
    QString status;
    bool active;
  };
  const std::vector<Case> cases = {
      {true, QString(), QStringLiteral("Bereit"), true},
      {false, QStringLiteral("running"), QString(), true},
      {false, QString(), QStringLiteral("LÄUFT"), true},
      {false, QString(), QStringLiteral("Running"), true},
      {false, QStringLiteral("paused"), QStringLiteral("paused"), false},
  };
  for (const Case& c : cases) {
    QueueRow row;
    row.active = c.flag;
    row.status_code = c.code;
    row.status = c.status;
    EXPECT_EQ(normalise_queue_row(row).active, c.active) << c.status.toStdString();
  }
}

// A known code or a known German text leads to the translated label. A counter behind the text
// survives the translation, as in (5×). When neither the code nor the text is known, the text is
// shown unchanged, so a new status still appears as something readable.
TEST(QueueValues, StatusLabelFromCodeOrDisplayText) {
  struct Case {
    QString code;
    QString status;
    QString english;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("pending"), QStringLiteral("Bereit"), QStringLiteral("Ready")},
      {QString(), QStringLiteral("Wartet"), QStringLiteral("Waiting")},
      {QString(), QStringLiteral("quarantäne (5×)"), QStringLiteral("Quarantine (5×)")},
      {QStringLiteral("needs_attention"), QStringLiteral("Quarantäne"), QStringLiteral("Quarantine")},
      {QStringLiteral("exploded"), QStringLiteral("Explodiert"), QStringLiteral("Explodiert")},
  };
  for (const Case& c : cases) {
    QueueRow row;
    row.status_code = c.code;
    row.status = c.status;
    EXPECT_EQ(status_label(normalise_queue_row(row), QStringLiteral("en")), c.english) << c.status.toStdString();
  }
  // With no display text at all, the code alone must be enough to find the label.
  EXPECT_EQ(status_label(normalise_queue_row(row_with(0.0, QStringLiteral("completed"))), QStringLiteral("de")),
            QStringLiteral("Fertig"));
}

// The row is changed step by step from full knowledge to none, so the order of the blocks matters:
// each assertion on row builds on the fields set before it.
TEST(QueueValues, ProgressTextShowsSizesAndSpeedOrFallsBack) {
  QueueRow row;
  row.status_code = QStringLiteral("running");
  row.progress = 0.25;
  row.downloaded_bytes = 1536;
  row.total_bytes = 1048576;
  row.speed_bytes_per_second = 2048.7;
  const QueueValues values = normalise_queue_row(row);
  // 1536 / 1024 gives 1.5 KB and 2048.7 / 1024 rounds to 2.0 KB/s. The parts are padded on the
  // left, sizes to ten characters and the speed to eleven, which keeps columns steady while
  // numbers change.
  EXPECT_EQ(progress_text(values, QStringLiteral("en"), false),
            QStringLiteral("    1.5 KB /     1.0 MB ·    2.0 KB/s"));

  // A total of zero counts as unknown, not as an empty download. It and the absent speed become
  // dashes padded to the same widths as the numbers.
  row.total_bytes = 0;
  row.speed_bytes_per_second.reset();
  EXPECT_EQ(progress_text(normalise_queue_row(row), QStringLiteral("en"), false),
            QStringLiteral("    1.5 KB /          – ·           –"));

  QueueRow unknown;
  unknown.status_code = QStringLiteral("running");
  unknown.progress_indeterminate = true;
  EXPECT_EQ(progress_text(normalise_queue_row(unknown), QStringLiteral("en"), false),
            QStringLiteral("Download running"));
  // The last argument selects the longer wording for the same row.
  EXPECT_EQ(progress_text(normalise_queue_row(unknown), QStringLiteral("en"), true),
            QStringLiteral("Download running; total size not known yet"));
  // Without byte counts but with a known fraction, the text falls back to the plain percentage.
  unknown.progress_indeterminate = false;
  unknown.progress = 0.3;
  EXPECT_EQ(progress_text(normalise_queue_row(unknown), QStringLiteral("en"), false), QStringLiteral("30%"));
}

TEST(QueueValues, FormatKeysOrderPreferredAudioThenHeightsThenTheRest) {
  QStringList formats = {QStringLiteral("BEST"), QStringLiteral("1080p"), QStringLiteral("AAC"), QStringLiteral("FLAC"),
                         QStringLiteral("240p"), QStringLiteral("M4A"),   QStringLiteral("MP3"), QStringLiteral("720p"),
                         QStringLiteral("WAV"),  QStringLiteral("ALAC")};
  // The input has BEST before AAC and M4A before ALAC, so a stable sort gives the expected
  // alphabetical tail only if the keys themselves differ. Heights must compare as numbers: as
  // text, 1080p would come before 240p.
  std::stable_sort(formats.begin(), formats.end(),
                   [](const QString& a, const QString& b) { return format_sort_key(a) < format_sort_key(b); });
  EXPECT_EQ(formats,
            QStringList({QStringLiteral("MP3"), QStringLiteral("WAV"), QStringLiteral("FLAC"), QStringLiteral("240p"),
                         QStringLiteral("720p"), QStringLiteral("1080p"), QStringLiteral("AAC"), QStringLiteral("ALAC"),
                         QStringLiteral("BEST"), QStringLiteral("M4A")}));
}

// Known kinds are recognised in any of the spellings used here, including the accented capital in
// VIDÉO; an unknown kind keeps its own text and sorts after audio and video.
TEST(QueueValues, MediaLabelAndKey) {
  EXPECT_EQ(media_label(QStringLiteral("Audio"), QStringLiteral("en")), QStringLiteral("Audio"));
  EXPECT_EQ(media_label(QStringLiteral("VIDÉO"), QStringLiteral("en")), QStringLiteral("Video"));
  EXPECT_EQ(media_label(QStringLiteral("Podcast"), QStringLiteral("en")), QStringLiteral("Podcast"));
  EXPECT_LT(media_sort_key(QStringLiteral("audio")), media_sort_key(QStringLiteral("Video")));
  EXPECT_LT(media_sort_key(QStringLiteral("Video")), media_sort_key(QStringLiteral("Podcast")));
}

// Negative counts are shown as zero, and values below 1024 are cut to whole bytes, so 1023.9 stays
// 1023 B. The unit is chosen before rounding: 1048575 is one byte short of a megabyte, stays in KB
// and rounds up to 1024.0 KB.
TEST(FormatBytes, Units) {
  const std::vector<std::pair<double, QString>> cases = {
      {0, QStringLiteral("0 B")},
      {-5, QStringLiteral("0 B")},
      {1023, QStringLiteral("1023 B")},
      {1023.9, QStringLiteral("1023 B")},
      {1024, QStringLiteral("1.0 KB")},
      {1536, QStringLiteral("1.5 KB")},
      {1048575, QStringLiteral("1024.0 KB")},
      {1048576, QStringLiteral("1.0 MB")},
      {3.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024, QStringLiteral("3072.0 PB")},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(format_bytes(count), text) << count;
}

TEST(DiskSpace, MissingFolderUsesNearestExistingParent) {
  test::TempDir temp;
  const QString missing = temp.file(QStringLiteral("not/yet/created"));
  const auto info = disk_space_for_path(missing);
  ASSERT_TRUE(info.has_value());
  // The result names the folder that was asked for, in cleaned form, although the numbers come
  // from the existing parent.
  EXPECT_EQ(info->path, QDir::cleanPath(missing));
  // Only the total is compared exactly. Free space can change between the two lookups, so its
  // percentage is merely checked for range.
  const QStorageInfo storage(temp.path());
  EXPECT_EQ(info->total_bytes, storage.bytesTotal());
  EXPECT_GT(info->total_bytes, 0);
  EXPECT_GE(info->free_percent(), 0.0);
  EXPECT_LE(info->free_percent(), 100.0);

  EXPECT_FALSE(disk_space_for_path(QString()).has_value());
  EXPECT_FALSE(disk_space_for_path(QStringLiteral("   ")).has_value());
  // A total of zero must give 0 percent instead of a division by zero.
  EXPECT_EQ((DiskSpaceInfo{QString(), 0, 0}).free_percent(), 0.0);
}

}  // namespace
}  // namespace velmora
