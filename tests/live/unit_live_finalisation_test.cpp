/*
 * Tests how a finished live recording is turned into its final file without losing data.
 * prepare_finalisation picks the inputs, the output and, where needed, an ffmpeg command; the
 * caller runs that command; then complete_finalisation puts the result in place and deletes the
 * inputs it can prove are in it, while abandon_finalisation cleans up after a failed run. No real
 * ffmpeg or ffprobe runs: small files stand for media, and their size in bytes is their duration
 * in seconds, so a lost byte shows up as lost time. The last suite feeds canned ffprobe answers to
 * MediaCheck and checks the state, seconds and problem text it derives from them.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/errors.h"
#include "live/live_finalisation.h"
#include "live_runtime_fixture.h"
#include "support.h"

namespace velmora {
namespace {

// ffprobe as the runtime's scripted launcher answers it: one second per byte.
MediaCheck scripted_check() {
  // The media path is the last argument of the command, so back() is all the script needs to
  // choose its answer.
  return MediaCheck(test::FFPROBE, [](const QStringList& command) { return test::scripted_ffprobe(command.back()); });
}

// GoogleTest builds a new fixture for each test and each parameter, so every case starts with its
// own dir_ and no files from another case. The helpers only build paths and plans below that
// folder; a file exists only once a test calls write().
class FinalisationTest : public ::testing::Test {
 protected:
  // A Streamlink plan that remuxes into mkv, or one that keeps the raw ".ts".
  RecordingCommandPlan plan(bool remux) const {
    // The two shapes differ in who produces the finished file. With remux, ffmpeg turns
    // "….mkv.part.ts" into "….finalizing.mkv", and that is moved to the destination. Without it
    // there is no finalize_command, and the working file "….ts.part" is itself what gets moved.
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
      // Must be the same path as the last argument of finalize_command: the tests compare both
      // with the output that prepare_finalisation chooses.
      p.completion_source = finalizing;
    } else {
      // Nothing converts a raw recording, so the file to complete from is the one the backend
      // wrote.
      p.completion_source = p.working_destination;
    }
    return p;
  }
  void write(const QString& path, const QByteArray& data) const {
    // Paths lie in "temp" or "Live/Twitch/x", which do not exist at first, and QFile does not
    // create missing folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed ASSERT returns from this helper only; the calling test records the failure but
    // carries on. WriteOnly truncates, so writing to an existing path replaces its content.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }
  QByteArray read(const QString& path) const {
    QFile f(path);
    // If the file cannot be opened, readAll gives an empty array, so a missing file and an empty
    // one look alike here. Tests that care about the difference ask QFileInfo::exists.
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }
  QString piece(int n) const {
    // Earlier pieces carry a number before the extension, and the tests count from 2: piece(2) is
    // the oldest, piece(3) the next, and the plan's unnumbered working file is the newest.
    return dir_.file(QStringLiteral("temp/twitch - x - Show [b1] (%1).mkv.part.ts").arg(n));
  }

  test::TempDir dir_;
  MediaCheck check_ = scripted_check();
};

TEST_F(FinalisationTest, OneConnectionUsesThePlansOwnFinishingAndNothingWrittenIsMissing) {
  const RecordingCommandPlan remux = plan(true);
  EXPECT_THROW(prepare_finalisation(remux, {}, std::nullopt, check_), NotFound);
  write(remux.working_destination, "");  // an empty file counts as nothing
  EXPECT_THROW(prepare_finalisation(remux, {}, std::nullopt, check_), NotFound);

  write(remux.working_destination, "data");
  // With a single input the plan's own command is used unchanged, and no concat list is written.
  // The nullopt for the ffmpeg path does not matter, because finalize_command already names the
  // program.
  const FinalisationWork work = prepare_finalisation(remux, {}, std::nullopt, check_);
  EXPECT_EQ(work.inputs, QStringList{remux.working_destination});
  EXPECT_EQ(work.command, remux.finalize_command);
  EXPECT_EQ(work.output, *remux.completion_source);
  EXPECT_FALSE(work.list_file);

  const RecordingCommandPlan raw = plan(false);
  write(raw.working_destination, "ts");
  // An ffmpeg path is offered, but one raw file needs no joining, so no command is made and
  // completing is a plain move: the destination holds the bytes and the working file is gone.
  const FinalisationWork moved = prepare_finalisation(raw, {}, QStringLiteral("/usr/bin/ffmpeg"), check_);
  EXPECT_FALSE(moved.command);
  EXPECT_EQ(complete_finalisation(raw, moved, check_).written, raw.destination);
  EXPECT_EQ(read(raw.destination), QByteArray("ts"));
  EXPECT_FALSE(QFileInfo::exists(raw.working_destination));
}

TEST_F(FinalisationTest, PiecesAreJoinedInOrderThroughAConcatListIntoTheConvertedFile) {
  const RecordingCommandPlan remux = plan(true);
  write(piece(2), "one");
  write(piece(3), "two");
  write(remux.working_destination, "three");
  // The earlier pieces are passed separately and the working file is added after them, so the join
  // order is oldest to newest: "one", "two", "three".
  const FinalisationWork work = prepare_finalisation(remux, {piece(2), piece(3)}, std::nullopt, check_);
  EXPECT_EQ(work.inputs, (QStringList{piece(2), piece(3), remux.working_destination}));
  ASSERT_TRUE(work.list_file && work.command);
  EXPECT_EQ(work.output, *remux.completion_source);
  // The conversion reads the list instead of the one working file.
  const QStringList& c = *work.command;
  // The concat options must stand directly before "-i", since ffmpeg applies input options to the
  // input that follows them. Taking 6 entries from at - 4 covers the four options, "-i" itself and
  // the list path that replaces the working file.
  const qsizetype at = c.indexOf(QStringLiteral("-i"));
  EXPECT_EQ(c.mid(at - 4, 6), (QStringList{QStringLiteral("-f"), QStringLiteral("concat"), QStringLiteral("-safe"),
                                           QStringLiteral("0"), QStringLiteral("-i"), *work.list_file}));
  EXPECT_EQ(c.back(), *remux.completion_source);
  const QList<QByteArray> lines = read(*work.list_file).split('\n');
  // Guards the index 3 used below. Entry 0 is not an input, so the three inputs take entries 1 to
  // 3; the first and the last are compared to prove the order.
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines[1], concat_list_line(QFileInfo(piece(2)).absoluteFilePath()).toUtf8());
  EXPECT_EQ(lines[3], concat_list_line(QFileInfo(remux.working_destination).absoluteFilePath()).toUtf8());

  // A raw recording is joined by a plain stream copy next to the working file.
  const RecordingCommandPlan raw = plan(false);
  write(raw.working_destination, "b");
  // piece(2) is still on disk, because preparing the remux above deleted nothing. Here the ffmpeg
  // path is needed: a raw plan has no finalize_command to take the program from.
  const FinalisationWork joined = prepare_finalisation(raw, {piece(2)}, QStringLiteral("/usr/bin/ffmpeg"), check_);
  ASSERT_TRUE(joined.command);
  EXPECT_TRUE(joined.output.endsWith(QStringLiteral("Show [b1].merging.ts")));
  EXPECT_EQ(QFileInfo(joined.output).absolutePath(), QFileInfo(raw.working_destination).absolutePath());
  // Without ffmpeg nothing can join them: each is saved on its own, none lost.
  const FinalisationWork alone = prepare_finalisation(raw, {piece(2)}, std::nullopt, check_);
  // With no command there is nothing to run, so complete_finalisation follows directly. Neither
  // earlier work was completed, so the destination folder holds just the two files saved here.
  EXPECT_FALSE(alone.command);
  complete_finalisation(raw, alone, check_);
  EXPECT_EQ(QDir(QFileInfo(raw.destination).absolutePath()).entryList(QDir::Files).size(), 2);
}

TEST_F(FinalisationTest, InputsGoOnlyAfterTheResultIsInPlaceAndAnExistingFileIsNeverReplaced) {
  const RecordingCommandPlan remux = plan(true);
  write(piece(2), "one");
  write(remux.working_destination, "two");
  // Occupies the destination beforehand, so completing has to find another name.
  write(remux.destination, "an earlier attempt");
  const FinalisationWork work = prepare_finalisation(remux, {piece(2)}, std::nullopt, check_);

  // ffmpeg "succeeded" but wrote nothing: every input stays.
  write(work.output, "");
  // The empty output is refused before any input is touched, even though no exit code is passed in
  // to say that something went wrong.
  EXPECT_THROW(complete_finalisation(remux, work, check_), NotFound);
  EXPECT_TRUE(QFileInfo::exists(piece(2)));
  EXPECT_TRUE(QFileInfo::exists(remux.working_destination));
  // A failed ffmpeg: its partial output and the list go, the inputs stay.
  abandon_finalisation(work);
  EXPECT_FALSE(QFileInfo::exists(work.output));
  EXPECT_FALSE(QFileInfo::exists(*work.list_file));
  EXPECT_TRUE(QFileInfo::exists(piece(2)));

  // Abandoning left the inputs alone, so the same plan and pieces can be prepared again.
  const FinalisationWork again = prepare_finalisation(remux, {piece(2)}, std::nullopt, check_);
  write(again.output, "onetwo");
  // The inputs last 3 + 3 = 6 seconds and "onetwo" is 6 bytes, so the result is verified and the
  // inputs may go. The taken name gets " (2)" before its extension, and the earlier file keeps its
  // content.
  const QString written = complete_finalisation(remux, again, check_).written;
  EXPECT_TRUE(written.endsWith(QStringLiteral("Show [b1] (2).mkv")));
  EXPECT_EQ(read(written), QByteArray("onetwo"));
  EXPECT_EQ(read(remux.destination), QByteArray("an earlier attempt"));
  EXPECT_FALSE(QFileInfo::exists(piece(2)));
  EXPECT_FALSE(QFileInfo::exists(remux.working_destination));
  EXPECT_FALSE(QFileInfo::exists(*again.list_file));
}

TEST(Finalisation, ConcatListLinesEscapeQuotesAndUseForwardSlashes) {
  // A quote cannot be escaped inside single quotes in a concat list, so each one closes the
  // string, adds an escaped quote and opens it again. In C++ source the single backslash is
  // written twice.
  EXPECT_EQ(concat_list_line(QStringLiteral("/a/it's here.ts")), QStringLiteral("file '/a/it'\\''s here.ts'"));
}

// ---- no input is deleted before the result is verified to hold it

// What the scripted ffmpeg does with the work it is given.
enum class Ffmpeg {
  joins_all,      // writes every listed input
  cuts_short,     // ends early: only the first four bytes arrive
  names_a_piece,  // writes everything but reports that it could not open the first input
  writes_junk,    // writes something ffprobe cannot read
};

struct CheckCase {
  const char* name;
  // The earlier pieces, then what the backend left now, oldest first.
  std::vector<QByteArray> pieces;
  Ffmpeg ffmpeg;
  // False builds a MediaCheck with neither a path nor a runner, so no duration can be measured and
  // nothing can be verified.
  bool ffprobe;
  QByteArray saved;  // what the finished file holds
  bool verified;
  // Zero-based indexes into pieces: 0 is the file numbered (2), 1 is (3), and the last index is
  // the working file. They must be in ascending order, because the files on disk are collected in
  // that order.
  std::vector<int> left;   // pieces still on disk afterwards
  // Order matters here too, but it is the order of the result: a piece left out of the join comes
  // first, then the joined ones, hence {1, 0, 2} in one case.
  std::vector<int> named;  // pieces the result names as kept
  const char* note;        // part of the note; "" for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckCase. Without it, failures print the raw bytes of the struct instead of its name.
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

// Uses WithParamInterface because FinalisationTest already derives from ::testing::Test;
// TestWithParam would bring in a second copy of that base.
class FinalisationCheckTest : public FinalisationTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(FinalisationCheckTest, InputsGoOnlyWhenTheResultIsVerifiedToHoldThem) {
  const CheckCase& c = GetParam();
  const RecordingCommandPlan remux = plan(true);
  QStringList files;
  for (size_t i = 0; i < c.pieces.size(); ++i) {
    // The last entry goes to the working file and the ones before it to piece(2), piece(3) and so
    // on. A case with one entry therefore has no earlier pieces and exercises the plan's own
    // conversion.
    files << (i + 1 == c.pieces.size() ? remux.working_destination : piece(static_cast<int>(i) + 2));
    write(files.back(), c.pieces[i]);
  }
  const MediaCheck check = c.ffprobe ? scripted_check() : MediaCheck(std::nullopt, {});
  const FinalisationWork work = prepare_finalisation(remux, files.mid(0, files.size() - 1), std::nullopt, check);
  ASSERT_TRUE(work.command);

  test::ScriptedLauncher launcher;
  // Has to be set before start(). The run still exits with 0, so only the reported line can reveal
  // the problem.
  if (c.ffmpeg == Ffmpeg::names_a_piece) {
    launcher.ffmpeg_lines = {QStringLiteral("[concat @ 0x5581] Impossible to open '%1'").arg(work.inputs.front())};
  }
  const auto ffmpeg = launcher.start(*work.command);
  ASSERT_EQ(ffmpeg->poll(), 0);
  // The damage is done after the scripted run has written its full output. read() finishes before
  // write() truncates the same file, so the first four bytes survive.
  if (c.ffmpeg == Ffmpeg::cuts_short) write(work.output, read(work.output).left(4));
  if (c.ffmpeg == Ffmpeg::writes_junk) write(work.output, "unreadable result");

  // The tool's output lines are handed over as well, since a complaint about an input counts
  // against the result even when its duration is right.
  const FinishedRecording finished = complete_finalisation(remux, work, check, ffmpeg->drain_lines());
  EXPECT_EQ(finished.written, remux.destination);
  // An unverified result is still saved at the destination; failing verification only means that
  // its inputs are kept beside it.
  EXPECT_EQ(read(remux.destination), c.saved);
  EXPECT_EQ(finished.verified, c.verified);
  QStringList left, named;
  for (int i : c.left) left << files[i];
  for (int i : c.named) named << files[i];
  QStringList on_disk;
  for (const QString& file : files) {
    if (QFileInfo::exists(file)) on_disk << file;
  }
  EXPECT_EQ(on_disk, left);
  EXPECT_EQ(finished.kept, named);
  // Nothing else stays behind in the working folder: no list, no output.
  EXPECT_EQ(QDir(dir_.file(QStringLiteral("temp"))).entryList(QDir::Files).size(), left.size());
  // An empty piece stays on disk but is not named, so the note has to be empty even when left is
  // not.
  if (named.isEmpty()) {
    EXPECT_TRUE(finished.note.isEmpty()) << finished.note.toStdString();
  }
  EXPECT_TRUE(finished.note.contains(QString::fromUtf8(c.note))) << finished.note.toStdString();
  for (const QString& file : named) {
    EXPECT_TRUE(finished.note.contains(QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath())))
        << finished.note.toStdString();
  }
}

// Expected durations follow from the byte counts: "one;", "two;" and "three" last 4 + 4 + 5 = 13
// seconds, and a join cut to four bytes gives "4.0 s of 13.0 s". Pieces that are left out do not
// count towards the total, so "one;three" is verified at 9 seconds. The names become part of the
// test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FinalisationCheckTest,
                         ::testing::Values(CheckCase{"GoodPiecesAreJoinedAndDeleted",
                                                     {"one;", "two;", "three"},
                                                     Ffmpeg::joins_all,
                                                     true,
                                                     "one;two;three",
                                                     true,
                                                     {},
                                                     {},
                                                     ""},
                                           // ffmpeg would stop at the broken piece and still succeed: it is left
                                           // out of the join, the pieces after it are not lost with it.
                                           CheckCase{"ABrokenMiddlePieceIsLeftOutKeptAndNamed",
                                                     {"one;", "unreadable", "three"},
                                                     Ffmpeg::joins_all,
                                                     true,
                                                     "one;three",
                                                     true,
                                                     {1},
                                                     {1},
                                                     "Unreadable pieces were left out and kept"},
                                           CheckCase{"AnEmptyPieceAddsNothingAndNeedsNoMention",
                                                     {"one;", "", "three"},
                                                     Ffmpeg::joins_all,
                                                     true,
                                                     "one;three",
                                                     true,
                                                     {1},
                                                     {},
                                                     ""},
                                           CheckCase{"AJoinThatEndedEarlyKeepsEveryPiece",
                                                     {"one;", "two;", "three"},
                                                     Ffmpeg::cuts_short,
                                                     true,
                                                     "one;",
                                                     false,
                                                     {0, 1, 2},
                                                     {0, 1, 2},
                                                     "the result lasts 4.0 s of 13.0 s"},
                                           CheckCase{"FfmpegReportingAPieceItCouldNotOpenKeepsEveryPiece",
                                                     {"one;", "two;", "three"},
                                                     Ffmpeg::names_a_piece,
                                                     true,
                                                     "one;two;three",
                                                     false,
                                                     {0, 1, 2},
                                                     {0, 1, 2},
                                                     "ffmpeg reported: [concat @ 0x5581] Impossible to open"},
                                           CheckCase{"AnUnreadableResultKeepsEveryPiece",
                                                     {"one;", "two;", "three"},
                                                     Ffmpeg::writes_junk,
                                                     true,
                                                     "unreadable result",
                                                     false,
                                                     {0, 1, 2},
                                                     {0, 1, 2},
                                                     "the result could not be read"},
                                           CheckCase{"WithoutFfprobeNothingIsDeleted",
                                                     {"one;", "two;", "three"},
                                                     Ffmpeg::joins_all,
                                                     false,
                                                     "one;two;three",
                                                     false,
                                                     {0, 1, 2},
                                                     {0, 1, 2},
                                                     "ffprobe was not found"},
                                           CheckCase{"ABrokenPieceAndAShortJoinKeepEveryPiece",
                                                     {"one;", "unreadable", "three"},
                                                     Ffmpeg::cuts_short,
                                                     true,
                                                     "one;",
                                                     false,
                                                     {0, 1, 2},
                                                     {1, 0, 2},
                                                     "every piece was kept"},
                                           // One connection: the plan's own conversion is checked the same way.
                                           CheckCase{"AGoodConversionReplacesItsSource",
                                                     {"whole broadcast"},
                                                     Ffmpeg::joins_all,
                                                     true,
                                                     "whole broadcast",
                                                     true,
                                                     {},
                                                     {},
                                                     ""},
                                           CheckCase{"AConversionThatLostMostOfItsSourceKeepsIt",
                                                     {"whole broadcast"},
                                                     Ffmpeg::cuts_short,
                                                     true,
                                                     "whol",
                                                     false,
                                                     {0},
                                                     {0},
                                                     "the result lasts 4.0 s of 15.0 s"}),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

struct ProbeCase {
  const char* name;
  // Empty means that ffprobe gave no exit code at all. That leads to unchecked rather than
  // unreadable, which keeps "not known" apart from "known to be broken".
  std::optional<int> exit_code;
  QStringList lines;
  MediaDuration::State state;
  // Stays 0 unless the state is readable.
  double seconds;
  const char* problem;
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
  *os << c.name;
}

class FfprobeAnswerTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(FfprobeAnswerTest, IsReadAsADurationOrAProblem) {
  const ProbeCase& c = GetParam();
  QStringList asked;
  // The runner returns the canned outcome and records the command, so /rec/piece.ts need not
  // exist. asked is captured by reference and is filled during duration(), before its front and
  // back are read.
  const MediaCheck check(QStringLiteral("/opt/ffprobe"), [&](const QStringList& command) {
    asked = command;
    return ToolOutcome{c.exit_code, c.lines};
  });
  const MediaDuration found = check.duration(QStringLiteral("/rec/piece.ts"));
  EXPECT_EQ(asked.front(), QStringLiteral("/opt/ffprobe"));
  EXPECT_EQ(asked.back(), QFileInfo(QStringLiteral("/rec/piece.ts")).absoluteFilePath());
  EXPECT_EQ(found.state, c.state);
  EXPECT_DOUBLE_EQ(found.seconds, c.seconds);
  EXPECT_EQ(found.problem, QString::fromUtf8(c.problem));
}

// An exit code of 0 still needs a line that is a number: "3.2" is found after an error line, while
// "N/A" gives "no duration". With exit code 1 the tool's own line becomes the problem text, and
// the code itself is reported only when there is no line.
INSTANTIATE_TEST_SUITE_P(
    Cases, FfprobeAnswerTest,
    ::testing::Values(
        ProbeCase{"ADuration", 0, {QStringLiteral("12.480000")}, MediaDuration::State::readable, 12.48, ""},
        ProbeCase{"ADurationAmongErrorLines",
                  0,
                  {QStringLiteral("[mpegts @ 0x1] Packet corrupt (stream = 1, dts = 900)"), QStringLiteral("3.2")},
                  MediaDuration::State::readable,
                  3.2,
                  ""},
        ProbeCase{"NoDuration", 0, {QStringLiteral("N/A")}, MediaDuration::State::unreadable, 0, "no duration"},
        ProbeCase{"NoMedia",
                  1,
                  {QStringLiteral("/rec/piece.ts: Invalid data found when processing input")},
                  MediaDuration::State::unreadable,
                  0,
                  "/rec/piece.ts: Invalid data found when processing input"},
        ProbeCase{"AFailureWithoutWords", 1, {}, MediaDuration::State::unreadable, 0, "ffprobe exited with code 1"},
        // Could not start or did not end: nothing is known about the file.
        ProbeCase{"NoAnswer", std::nullopt, {}, MediaDuration::State::unchecked, 0, "ffprobe gave no answer"}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
