#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/errors.h"
#include "live/live_finalisation.h"
#include "support.h"

namespace velmora {
namespace {

class FinalisationTest : public ::testing::Test {
 protected:
  // A Streamlink plan that remuxes into mkv, or one that keeps the raw ".ts".
  RecordingCommandPlan plan(bool remux) const {
    RecordingCommandPlan p;
    p.backend = QStringLiteral("streamlink");
    const QString name = dir_.file(QStringLiteral("temp/twitch - x - Show [b1].") +
                                   (remux ? QStringLiteral("mkv") : QStringLiteral("ts")));
    p.working_destination = name + (remux ? QStringLiteral(".part.ts") : QStringLiteral(".part"));
    p.backend_final_name = p.working_destination;
    p.destination =
        dir_.file(QStringLiteral("Live/Twitch/x/Show [b1].") + (remux ? QStringLiteral("mkv") : QStringLiteral("ts")));
    if (remux) {
      const QString finalizing = dir_.file(QStringLiteral("temp/twitch - x - Show [b1].finalizing.mkv"));
      p.finalize_command = QStringList{QStringLiteral("/usr/bin/ffmpeg"),
                                       QStringLiteral("-y"),
                                       QStringLiteral("-i"),
                                       p.working_destination,
                                       QStringLiteral("-c"),
                                       QStringLiteral("copy"),
                                       finalizing};
      p.completion_source = finalizing;
    } else {
      p.completion_source = p.working_destination;
    }
    return p;
  }
  void write(const QString& path, const QByteArray& data) const {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }
  QByteArray read(const QString& path) const {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }
  QString piece(int n) const {
    return dir_.file(QStringLiteral("temp/twitch - x - Show [b1] (%1).mkv.part.ts").arg(n));
  }

  test::TempDir dir_;
};

TEST_F(FinalisationTest, OneConnectionUsesThePlansOwnFinishingAndNothingWrittenIsMissing) {
  const RecordingCommandPlan remux = plan(true);
  EXPECT_THROW(prepare_finalisation(remux, {}, std::nullopt), NotFound);
  write(remux.working_destination, "");  // an empty file counts as nothing
  EXPECT_THROW(prepare_finalisation(remux, {}, std::nullopt), NotFound);

  write(remux.working_destination, "data");
  const FinalisationWork work = prepare_finalisation(remux, {}, std::nullopt);
  EXPECT_EQ(work.inputs, QStringList{remux.working_destination});
  EXPECT_EQ(work.command, remux.finalize_command);
  EXPECT_EQ(work.output, *remux.completion_source);
  EXPECT_FALSE(work.list_file);

  const RecordingCommandPlan raw = plan(false);
  write(raw.working_destination, "ts");
  const FinalisationWork moved = prepare_finalisation(raw, {}, QStringLiteral("/usr/bin/ffmpeg"));
  EXPECT_FALSE(moved.command);
  EXPECT_EQ(complete_finalisation(raw, moved), raw.destination);
  EXPECT_EQ(read(raw.destination), QByteArray("ts"));
  EXPECT_FALSE(QFileInfo::exists(raw.working_destination));
}

TEST_F(FinalisationTest, PiecesAreJoinedInOrderThroughAConcatListIntoTheConvertedFile) {
  const RecordingCommandPlan remux = plan(true);
  write(piece(2), "one");
  write(piece(3), "two");
  write(remux.working_destination, "three");
  const FinalisationWork work = prepare_finalisation(remux, {piece(2), piece(3)}, std::nullopt);
  EXPECT_EQ(work.inputs, (QStringList{piece(2), piece(3), remux.working_destination}));
  ASSERT_TRUE(work.list_file && work.command);
  EXPECT_EQ(work.output, *remux.completion_source);
  // The conversion reads the list instead of the one working file.
  const QStringList& c = *work.command;
  const qsizetype at = c.indexOf(QStringLiteral("-i"));
  EXPECT_EQ(c.mid(at - 4, 6), (QStringList{QStringLiteral("-f"), QStringLiteral("concat"), QStringLiteral("-safe"),
                                           QStringLiteral("0"), QStringLiteral("-i"), *work.list_file}));
  EXPECT_EQ(c.back(), *remux.completion_source);
  const QList<QByteArray> lines = read(*work.list_file).split('\n');
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines[1], concat_list_line(QFileInfo(piece(2)).absoluteFilePath()).toUtf8());
  EXPECT_EQ(lines[3], concat_list_line(QFileInfo(remux.working_destination).absoluteFilePath()).toUtf8());

  // A raw recording is joined by a plain stream copy next to the working file.
  const RecordingCommandPlan raw = plan(false);
  write(raw.working_destination, "b");
  const FinalisationWork joined = prepare_finalisation(raw, {piece(2)}, QStringLiteral("/usr/bin/ffmpeg"));
  ASSERT_TRUE(joined.command);
  EXPECT_TRUE(joined.output.endsWith(QStringLiteral("Show [b1].merging.ts")));
  EXPECT_EQ(QFileInfo(joined.output).absolutePath(), QFileInfo(raw.working_destination).absolutePath());
  // Without ffmpeg nothing can join them: each is saved on its own, none lost.
  const FinalisationWork alone = prepare_finalisation(raw, {piece(2)}, std::nullopt);
  EXPECT_FALSE(alone.command);
  complete_finalisation(raw, alone);
  EXPECT_EQ(QDir(QFileInfo(raw.destination).absolutePath()).entryList(QDir::Files).size(), 2);
}

TEST_F(FinalisationTest, InputsGoOnlyAfterTheResultIsInPlaceAndAnExistingFileIsNeverReplaced) {
  const RecordingCommandPlan remux = plan(true);
  write(piece(2), "one");
  write(remux.working_destination, "two");
  write(remux.destination, "an earlier attempt");
  const FinalisationWork work = prepare_finalisation(remux, {piece(2)}, std::nullopt);

  // ffmpeg "succeeded" but wrote nothing: every input stays.
  write(work.output, "");
  EXPECT_THROW(complete_finalisation(remux, work), NotFound);
  EXPECT_TRUE(QFileInfo::exists(piece(2)));
  EXPECT_TRUE(QFileInfo::exists(remux.working_destination));
  // A failed ffmpeg: its partial output and the list go, the inputs stay.
  abandon_finalisation(work);
  EXPECT_FALSE(QFileInfo::exists(work.output));
  EXPECT_FALSE(QFileInfo::exists(*work.list_file));
  EXPECT_TRUE(QFileInfo::exists(piece(2)));

  const FinalisationWork again = prepare_finalisation(remux, {piece(2)}, std::nullopt);
  write(again.output, "onetwo");
  const QString written = complete_finalisation(remux, again);
  EXPECT_TRUE(written.endsWith(QStringLiteral("Show [b1] (2).mkv")));
  EXPECT_EQ(read(written), QByteArray("onetwo"));
  EXPECT_EQ(read(remux.destination), QByteArray("an earlier attempt"));
  EXPECT_FALSE(QFileInfo::exists(piece(2)));
  EXPECT_FALSE(QFileInfo::exists(remux.working_destination));
  EXPECT_FALSE(QFileInfo::exists(*again.list_file));
}

TEST(Finalisation, ConcatListLinesEscapeQuotesAndUseForwardSlashes) {
  EXPECT_EQ(concat_list_line(QStringLiteral("/a/it's here.ts")), QStringLiteral("file '/a/it'\\''s here.ts'"));
}

}  // namespace
}  // namespace velmora
