// The download form on its own, offscreen: the request it builds from its
// fields, the checks before anything is emitted, and when it collapses.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <optional>
#include <stdexcept>

#include "ui/download_form.h"
#include "ui/widgets.h"

namespace velmora {
namespace {

// Recognises one fixed link as live and fails on another, so the form's
// handling of each answer shows without the platform catalogue.
std::optional<QString> scripted_detector(const QString& source) {
  if (source == QLatin1String("live-link")) return QStringLiteral("https://live.example/channel");
  if (source == QLatin1String("broken-detector")) throw std::runtime_error("Erkennung fehlgeschlagen");
  return std::nullopt;
}

// The three ways to submit: Return in the source field, the add button of the
// expanded form and the one of the collapsed form.
enum class Trigger { Return, AddButton, CompactAddButton };

void submit_by(DownloadForm& form, Trigger trigger) {
  switch (trigger) {
    case Trigger::Return:
      QTest::keyClick(form.source_field(), Qt::Key_Return);
      break;
    case Trigger::AddButton:
      form.set_expanded(true);
      QTest::mouseClick(form.add_button(), Qt::LeftButton);
      break;
    case Trigger::CompactAddButton:
      form.set_expanded(false);
      QTest::mouseClick(form.compact_add_button(), Qt::LeftButton);
      break;
  }
}

struct FormFixture {
  QStringList statuses;
  DownloadForm form{scripted_detector, [this](const QString& text) { statuses << text; }};
};

TEST(DownloadForm, SubmitBuildsTheRequestOrSaysWhatIsMissing) {
  struct Case {
    const char* name;
    Trigger trigger;
    QString source, folder;
    int media_index;
    QString format;
    // What the form should do with it.
    std::optional<window::DownloadRequest> added;
    std::optional<QString> live_link;
    QString status;
    bool source_kept;
  };
  const std::vector<Case> cases = {
      {"trimmed source and folder, video choice", Trigger::AddButton,
       QStringLiteral("  https://example.org/watch?v=1 \t"), QStringLiteral("  /srv/media  "), 1,
       QStringLiteral("720p"),
       window::DownloadRequest{QStringLiteral("https://example.org/watch?v=1"), QStringLiteral("video"),
                               QStringLiteral("720p"), QStringLiteral("/srv/media")},
       std::nullopt, QString(), false},
      {"search term with audio format", Trigger::CompactAddButton, QStringLiteral("some song"),
       QStringLiteral("/srv/media"), 0, QStringLiteral("FLAC"),
       window::DownloadRequest{QStringLiteral("some song"), QStringLiteral("audio"), QStringLiteral("FLAC"),
                               QStringLiteral("/srv/media")},
       std::nullopt, QString(), false},
      {"no output folder", Trigger::Return, QStringLiteral("some song"), QStringLiteral("   "), 0,
       QStringLiteral("MP3"), std::nullopt, std::nullopt, QStringLiteral("Bitte einen Download-Ordner auswählen."),
       true},
      {"blank source", Trigger::CompactAddButton, QStringLiteral("   "), QStringLiteral("/srv/media"), 0,
       QStringLiteral("MP3"), std::nullopt, std::nullopt,
       QStringLiteral("Bitte zuerst eine YouTube-URL oder einen Suchbegriff eingeben."), true},
      // A live capture needs no output folder; the window clears the source
      // only once the capture was accepted.
      {"live link without folder", Trigger::Return, QStringLiteral("live-link"), QString(), 0, QStringLiteral("BEST"),
       std::nullopt, QStringLiteral("https://live.example/channel"), QString(), true},
      {"detector failure becomes a status", Trigger::AddButton, QStringLiteral("broken-detector"),
       QStringLiteral("/srv/media"), 0, QStringLiteral("BEST"), std::nullopt, std::nullopt,
       QStringLiteral("Erkennung fehlgeschlagen"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormFixture f;
    QSignalSpy added(&f.form, &DownloadForm::add_requested);
    QSignalSpy live(&f.form, &DownloadForm::live_capture_requested);
    f.form.set_output_folder(c.folder);
    f.form.media_selector()->setCurrentIndex(c.media_index);
    f.form.format_selector()->setCurrentText(c.format);
    f.form.source_field()->setText(c.source);
    submit_by(f.form, c.trigger);

    ASSERT_EQ(added.count(), c.added ? 1 : 0);
    if (c.added) {
      const auto request = added.at(0).at(0).value<window::DownloadRequest>();
      EXPECT_EQ(request.source, c.added->source);
      EXPECT_EQ(request.media_type, c.added->media_type);
      EXPECT_EQ(request.format_or_quality, c.added->format_or_quality);
      EXPECT_EQ(request.output_folder, c.added->output_folder);
    }
    ASSERT_EQ(live.count(), c.live_link ? 1 : 0);
    if (c.live_link) {
      EXPECT_EQ(live.at(0).at(0).toString(), *c.live_link);
      EXPECT_EQ(live.at(0).at(1).value<window::DownloadRequest>().source, c.source.trimmed());
    }
    EXPECT_EQ(f.statuses, c.status.isEmpty() ? QStringList() : QStringList({c.status}));
    EXPECT_EQ(f.form.source_field()->text(), c.source_kept ? c.source : QString());
  }
}

TEST(DownloadForm, CollapsesAfterHandingOnUnlessSomethingNewIsTyped) {
  FormFixture f;
  f.form.set_output_folder(QStringLiteral("/srv/media"));
  f.form.collapse_timer()->setInterval(20);
  EXPECT_FALSE(f.form.expanded());  // it starts collapsed

  f.form.source_field()->setText(QStringLiteral("first"));
  EXPECT_TRUE(f.form.expanded());
  QTest::keyClick(f.form.source_field(), Qt::Key_Return);
  EXPECT_TRUE(f.form.expanded());  // not at once: the user may paste the next link
  EXPECT_TRUE(QTest::qWaitFor([&] { return !f.form.expanded(); }, 10000));

  f.form.source_field()->setText(QStringLiteral("second"));
  QTest::keyClick(f.form.source_field(), Qt::Key_Return);
  f.form.source_field()->setText(QStringLiteral("third"));
  QTest::qWait(100);
  EXPECT_TRUE(f.form.expanded());
  EXPECT_FALSE(f.form.collapse_timer()->isActive());

  // Blank text neither expands the form nor keeps it open.
  f.form.source_field()->clear();
  f.form.clear_after_hand_on();
  f.form.source_field()->setText(QStringLiteral("   "));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !f.form.expanded(); }, 10000));
}

}  // namespace
}  // namespace velmora
