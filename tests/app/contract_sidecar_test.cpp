/*
 * Runs the built application with --streamlink-sidecar and compares it with the streamlink program
 * on the search path. Each expectation takes a direct Streamlink run or the served file as its
 * reference, so no Streamlink version or exit code is fixed here. Without VELMORA_EXECUTABLE, one
 * skipped test takes the place of the comparisons.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "support.h"

namespace velmora {
namespace {

#ifdef VELMORA_EXECUTABLE

struct Outcome {
  int exit_code = -1;
  QByteArray out;
  QByteArray err;
};

// Blocks for up to two minutes, then collects both output streams. It uses EXPECT because ASSERT
// cannot be used in a function that returns a value; a failure is recorded and the caller
// continues. An empty data_home leaves the inherited XDG_DATA_HOME in force.
Outcome run(const QString& program, const QStringList& arguments, const QString& data_home = QString()) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (!data_home.isEmpty()) env.insert(QStringLiteral("XDG_DATA_HOME"), data_home);
  process.setProcessEnvironment(env);
  process.start(program, arguments);
  EXPECT_TRUE(process.waitForFinished(120000)) << program.toStdString();
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

const QString VELMORA = QStringLiteral(VELMORA_EXECUTABLE);
const QString STREAMLINK = QStringLiteral("streamlink");

TEST(StreamlinkSidecar, BehavesAsTheInstalledStreamlink) {
  ASSERT_TRUE(test::have_program(STREAMLINK));
  test::TempDir dir;
  const Outcome direct = run(STREAMLINK, {QStringLiteral("--version")});
  ASSERT_EQ(direct.exit_code, 0);
  ASSERT_TRUE(direct.out.startsWith("streamlink ")) << direct.out.toStdString();

  // The switch must work before and after the other arguments. The folder passed as data home is
  // not created beforehand, which gives the check below its meaning.
  for (const QStringList& arguments :
       {QStringList{QStringLiteral("--streamlink-sidecar"), QStringLiteral("--version")},
        QStringList{QStringLiteral("--version"), QStringLiteral("--streamlink-sidecar")}}) {
    const Outcome sidecar = run(VELMORA, arguments, dir.file(QStringLiteral("data")));
    EXPECT_EQ(sidecar.exit_code, 0) << arguments.join(' ').toStdString();
    EXPECT_EQ(sidecar.out, direct.out) << arguments.join(' ').toStdString();
  }
  // Sidecar mode never touches the data directory.
  EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("data"))));

  // Only the first switch is ours; Streamlink rejects the second with its own exit code.
  const Outcome refused = run(STREAMLINK, {QStringLiteral("--streamlink-sidecar")});
  // One switch is consumed and the other passed on, so this should end like the direct run above,
  // with the switch named in the error output.
  const Outcome doubled =
      run(VELMORA, {QStringLiteral("--streamlink-sidecar"), QStringLiteral("--streamlink-sidecar")});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(doubled.exit_code, refused.exit_code);
  EXPECT_TRUE(doubled.err.contains("--streamlink-sidecar")) << doubled.err.toStdString();
}

TEST(StreamlinkSidecar, RecordsALocalStreamAndPassesFailuresThrough) {
  test::TempDir dir;
  const QString media =
      test::make_media(dir.file(QStringLiteral("www")), QStringLiteral("clip.mp4"), QStringLiteral("video"));
  test::LocalHttpServer server(dir.file(QStringLiteral("www")));
  const QString output = dir.file(QStringLiteral("recording.mp4"));

  const Outcome recorded =
      run(VELMORA, {QStringLiteral("--streamlink-sidecar"), QStringLiteral("--output"), output,
                    QStringLiteral("httpstream://") + server.url(QStringLiteral("/clip.mp4")), QStringLiteral("best")});
  EXPECT_EQ(recorded.exit_code, 0) << recorded.out.toStdString() << recorded.err.toStdString();
  // Equal sizes show that the whole clip arrived; the bytes themselves are not compared.
  EXPECT_EQ(QFileInfo(output).size(), QFileInfo(media).size());

  // The same argument list goes to both programs, so a difference in exit code can only come from
  // the sidecar.
  const QStringList missing = {QStringLiteral("httpstream://") + server.url(QStringLiteral("/status/404/gone.mp4")),
                               QStringLiteral("best"), QStringLiteral("--output"), dir.file(QStringLiteral("x.mp4"))};
  const Outcome direct = run(STREAMLINK, missing);
  const Outcome sidecar = run(VELMORA, QStringList{QStringLiteral("--streamlink-sidecar")} + missing);
  EXPECT_NE(direct.exit_code, 0);
  EXPECT_EQ(sidecar.exit_code, direct.exit_code);
}

#else

TEST(StreamlinkSidecar, NeedsTheApplicationBuilt) {
  GTEST_SKIP() << "built without the user interface";
}

#endif

}  // namespace
}  // namespace velmora
