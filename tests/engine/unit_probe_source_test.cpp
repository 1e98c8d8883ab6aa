// The metadata probe takes the source's kind from its caller and never hands
// the engine's metadata lines on as a failure.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "engine/errors.h"
#include "engine/probe.h"
#include "fake_yt_dlp.h"
#include "support.h"

namespace velmora {
namespace {

using test::FakeYtDlp;

// Describes one run of the fake engine: the lines it prints and the status it exits with.
QJsonObject run_probe(const QStringList& lines, int exit_code) {
  return QJsonObject{{QStringLiteral("print"), QJsonArray::fromStringList(lines)}, {QStringLiteral("exit"), exit_code}};
}

TEST(ProbeSource, TheCallersKindDecidesBetweenLinkAndSearch) {
  struct Case {
    QString source;
    ProbeSourceKind kind;
    QString passed;
  };
  const std::vector<Case> cases = {
      // Links the importer took as links, although a strict parser refuses them.
      {QStringLiteral("https://www.youtube.com/watch?v=abcDEF12345&t=1|2"), ProbeSourceKind::url,
       QStringLiteral("https://www.youtube.com/watch?v=abcDEF12345&t=1|2")},
      {QStringLiteral("https://example.org/a%zzb"), ProbeSourceKind::url, QStringLiteral("https://example.org/a%zzb")},
      {QStringLiteral("https://example.org/{x}"), ProbeSourceKind::url, QStringLiteral("https://example.org/{x}")},
      // A search stays a search even when it looks like a link.
      {QStringLiteral("https://example.org/x"), ProbeSourceKind::search,
       QStringLiteral("ytsearch1:https://example.org/x")},
      {QStringLiteral(" Artist - Title "), ProbeSourceKind::search, QStringLiteral("ytsearch1:Artist - Title")},
  };
  for (const auto& c : cases) {
    // The command is only built here and not started, so the engine path need not exist.
    const QStringList command = YtDlpInfoProbe(QStringLiteral("/opt/yt-dlp")).build_command(c.source, c.kind);
    // Fatal on purpose, because the index size() - 2 below needs at least two elements.
    ASSERT_GE(command.size(), 2);
    // "--" ends the options, so a source that begins with a dash is still read as a source. It has
    // to stand directly before the last argument.
    EXPECT_EQ(command.at(command.size() - 2), QStringLiteral("--"));
    EXPECT_EQ(command.last(), c.passed) << c.source.toStdString();
  }
}

TEST(ProbeSource, AValueAloneIsReadTheWayTheImporterWritesIt) {
  struct Case {
    QString source;
    ProbeSourceKind kind;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("https://www.youtube.com/watch?v=abcDEF12345&t=1|2"), ProbeSourceKind::url},
      {QStringLiteral("HTTP://example.org/a%zzb"), ProbeSourceKind::url},
      {QStringLiteral("ftp://host/file"), ProbeSourceKind::search},
      {QStringLiteral("see https://example.org/x"), ProbeSourceKind::search},
      {QStringLiteral("https://example.org/x y"), ProbeSourceKind::search},
      {QStringLiteral("Artist - Title"), ProbeSourceKind::search},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_source_kind(c.source) == ProbeSourceKind::url, c.kind == ProbeSourceKind::url)
        << c.source.toStdString();
  }
}

// Both rows put phrases that read like access errors into metadata fields. If such a line were
// taken as the failure, the message would differ from the expected one, and the category might
// too.
TEST(ProbeSource, MetadataLinesNeverBecomeTheFailure) {
  const auto json = [](const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
  };
  // A playlist with no entries is how this fake search reports that it found nothing, although the
  // engine exits with 0.
  const QString hostile = json({{QStringLiteral("_type"), QStringLiteral("playlist")},
                                {QStringLiteral("id"), QStringLiteral("How to solve a captcha")},
                                {QStringLiteral("title"), QStringLiteral("Rate limit demo: HTTP Error 429")},
                                {QStringLiteral("description"), QStringLiteral("confirm you're not a bot")},
                                {QStringLiteral("entries"), QJsonArray()}});
  struct Case {
    const char* name;
    QString source;
    ProbeSourceKind kind;
    bool strict;
    QJsonObject run;
    QString message;
    QString category;
  };
  // The first row fails for lack of a result and gets the fixed German text. The second has
  // readable metadata but exits with 1, and its strict flag makes that status count, so the
  // engine's own ERROR line becomes the message.
  const std::vector<Case> cases = {
      {"a search without any result", QStringLiteral("How to solve a captcha"), ProbeSourceKind::search, false,
       run_probe({hostile}, 0), QStringLiteral("Metadaten konnten nicht gelesen werden."), QStringLiteral("unknown")},
      {"a strict probe whose engine failed after its metadata", QStringLiteral("https://example.org/v"),
       ProbeSourceKind::url, true,
       run_probe({json({{QStringLiteral("id"), QStringLiteral("v")},
                        {QStringLiteral("title"), QStringLiteral("Sign in to confirm you're not a bot")}}),
                  QStringLiteral("ERROR: Postprocessing: Conversion failed!")},
                 1),
       QStringLiteral("ERROR: Postprocessing: Conversion failed!"), QStringLiteral("unknown")},
  };
  for (const auto& c : cases) {
    FakeYtDlp fake({c.run});
    InfoProbeOptions options;
    options.require_success = c.strict;
    try {
      YtDlpInfoProbe(fake.path(), options).inspect(c.source, c.kind);
      // Reached only if inspect() returned normally. The failure is not fatal, so the remaining
      // rows still run.
      ADD_FAILURE() << c.name << ": answered";
    } catch (const PreflightError& error) {
      EXPECT_EQ(error.message(), c.message) << c.name;
      EXPECT_EQ(error.category(), c.category) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora
