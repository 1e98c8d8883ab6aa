// The TXT import controls offscreen: the options dialog's choices and the
// banner's job rows and buttons against a fake controller; screenshots of the
// banner with several jobs in English and German.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "support.h"
#include "ui/import_banner.h"
#include "ui/theme.h"
#include "ui/txt_import_options_dialog.h"

namespace velmora {
namespace {

// Tests the import banner against a fake controller and the options dialog on its own. Rows built
// by job() are held in FakeImports; the banner reads them in refresh(), its buttons call the fake
// with the job's number, and the fake changes or removes the row. The effect becomes visible with
// the next refresh(), so the tests refresh after a click before they look up another button. The
// last test saves the banner as an image in each language.
ImportRow job(const QString& id, const QString& status, int batch, int total, int queued, int quarantined) {
  ImportRow row;
  row.id = id;
  row.status = status;
  row.batch = batch;
  row.total_batches = total;
  row.queued = queued;
  row.quarantined = quarantined;
  row.name = QStringLiteral("liste-%1.txt").arg(id);
  row.wait_reason = QString();
  return row;
}

// Keeps the jobs and applies the banner's actions to them.
class FakeImports final : public ControllerApi {
 public:
  std::vector<ImportRow> rows;
  // Log of the actions in call order, each as operation and id, such as "pause 1".
  QStringList calls;
  // Names exactly the six operations overridden below.
  bool offers(ControllerOperation op) const override {
    return op == ControllerOperation::import_session_rows || op == ControllerOperation::pause_import_session ||
           op == ControllerOperation::resume_import_session || op == ControllerOperation::stop_import_session ||
           op == ControllerOperation::retry_import_session || op == ControllerOperation::delete_import_session;
  }
  std::vector<ImportRow> import_session_rows() override { return rows; }
  bool pause_import_session(std::int64_t id) override { return set(QStringLiteral("pause"), id, "user_paused"); }
  bool resume_import_session(std::int64_t id) override { return set(QStringLiteral("resume"), id, "active"); }
  // Ends in the same status as resume, so only the entry in calls tells the two apart.
  bool retry_import_session(std::int64_t id) override { return set(QStringLiteral("retry"), id, "active"); }
  bool stop_import_session(std::int64_t id) override { return set(QStringLiteral("stop"), id, "cancelled"); }
  // Unlike the other actions, this takes the row out of the list, which lowers the count in the
  // banner's title.
  bool delete_import_session(std::int64_t id) override {
    calls << QStringLiteral("delete %1").arg(id);
    std::erase_if(rows, [&](const ImportRow& r) { return r.id == QString::number(id); });
    return true;
  }

 private:
  // Row ids are text and the argument is a number, so a row such as "preparing:/tmp/x.txt" can
  // never match. Without a match the call is still logged and reported as done.
  bool set(const QString& op, std::int64_t id, const char* status) {
    calls << QStringLiteral("%1 %2").arg(op).arg(id);
    for (ImportRow& r : rows) {
      if (r.id == QString::number(id)) r.status = QString::fromLatin1(status);
    }
    return true;
  }
};

// Finds a button by its row's position and its object name. The pointer must not be kept across a
// refresh, which replaces the rows.
QToolButton* button_of(ImportBanner& banner, int row, const char* name) {
  // Rows of the previous refresh are deleted later; let them go first.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const QList<QFrame*> rows = banner.findChildren<QFrame*>(QStringLiteral("importJobRow"));
  // value() gives null for a row past the end, so a missing row and a missing button both return
  // null instead of failing here.
  return rows.value(row) ? rows.value(row)->findChild<QToolButton*>(QLatin1String(name)) : nullptr;
}

TEST(ImportBannerGui, RowsButtonsAndActions) {
  // Declared before the banner that works with its address, so it is destroyed after it.
  FakeImports controller;
  controller.rows = {job("1", "active", 3, 10, 80, 20), job("2", "cancelled", 2, 4, 50, 1),
                     job("preparing:/tmp/x.txt", "preparing", 1, 1, 0, 0)};
  // job() derives the name from the id, which for this row would contain the whole path.
  controller.rows[2].name = QStringLiteral("x.txt");
  ImportBanner banner;
  banner.set_controller(&controller);
  banner.set_language(QStringLiteral("en"));
  QSignalSpy changed(&banner, &ImportBanner::job_changed);
  ASSERT_TRUE(banner.refresh(false).has_value());
  EXPECT_FALSE(banner.isHidden());
  EXPECT_EQ(banner.findChild<QLabel*>(QStringLiteral("importStatusTitle"))->text(), QStringLiteral("TXT imports (3)"));
  // Batch 3 of 10 shows 2 of 10 fully checked.
  const QProgressBar* bar = banner.findChildren<QProgressBar*>(QStringLiteral("importStatusProgress")).first();
  EXPECT_EQ(bar->value(), 2);
  EXPECT_EQ(bar->maximum(), 10);
  // A stopped job: pause and stop disabled, delete enabled; a preparing one has no buttons.
  EXPECT_FALSE(button_of(banner, 1, "importJobPauseButton")->isEnabled());
  EXPECT_FALSE(button_of(banner, 1, "importJobStopButton")->isEnabled());
  EXPECT_TRUE(button_of(banner, 1, "importJobDeleteButton")->isEnabled());
  EXPECT_EQ(button_of(banner, 2, "importJobDeleteButton"), nullptr);

  // The same button pauses and resumes, depending on the row's status. This click sets
  // user_paused, the refresh turns the tooltip to resuming, and the next click sets the job active
  // again.
  QTest::mouseClick(button_of(banner, 0, "importJobPauseButton"), Qt::LeftButton);
  banner.refresh(false);
  EXPECT_EQ(button_of(banner, 0, "importJobPauseButton")->toolTip(), QStringLiteral("Resume this paused TXT import."));
  QTest::mouseClick(button_of(banner, 0, "importJobPauseButton"), Qt::LeftButton);
  banner.refresh(false);
  QTest::mouseClick(button_of(banner, 0, "importJobStopButton"), Qt::LeftButton);
  banner.refresh(false);
  // Row 1 is job 2, which was cancelled from the start. Job 1 was stopped just before but keeps
  // its row, so the positions have not shifted.
  QTest::mouseClick(button_of(banner, 1, "importJobDeleteButton"), Qt::LeftButton);
  banner.refresh(false);
  EXPECT_EQ(controller.calls, (QStringList{QStringLiteral("pause 1"), QStringLiteral("resume 1"),
                                           QStringLiteral("stop 1"), QStringLiteral("delete 2")}));
  // One signal for each of the four clicks; the refreshes in between add none.
  EXPECT_EQ(changed.count(), 4);
  EXPECT_EQ(banner.findChild<QLabel*>(QStringLiteral("importStatusTitle"))->text(), QStringLiteral("TXT imports (2)"));
  // Hidden while the diagnostics panel fills the window, and without rows.
  banner.refresh(true);
  EXPECT_TRUE(banner.isHidden());
  controller.rows.clear();
  // With false the banner would reappear if it still had rows, so the empty list alone keeps it
  // hidden here.
  banner.refresh(false);
  EXPECT_TRUE(banner.isHidden());
}

TEST(ImportBannerGui, WaitSummaries) {
  ImportRow limited = job("4", "paused", 1, 3, 0, 0);
  limited.wait_reason = QStringLiteral("rate_limit");
  // 245 seconds are 4 minutes and 5 seconds, shown as 4:05 with the seconds padded to two digits.
  // Below a minute the form changes to plain seconds, as in 45 s.
  limited.remaining_seconds = 245;
  EXPECT_TRUE(import_job_summary(limited, "en").detail.startsWith(QStringLiteral("Continuing in 4:05")));
  limited.remaining_seconds = 45;
  EXPECT_TRUE(import_job_summary(limited, "en").detail.startsWith(QStringLiteral("Continuing in 45 s")));
  EXPECT_EQ(import_job_summary(limited, "en").title, QStringLiteral("YouTube limit reached - import is waiting"));
  // The wait reason alone changes the title; status and remaining time are still those set above.
  limited.wait_reason = QStringLiteral("access_check");
  EXPECT_EQ(import_job_summary(limited, "en").title, QStringLiteral("YouTube access verification required"));
}

TEST(TxtImportOptionsDialogGui, StartingChoicesAndConfirm) {
  // BEST with audio must start at MP3.
  TxtImportOptionsDialog audio(QStringLiteral("/tmp/lists/a.txt"),
                               {QString(), QStringLiteral("audio"), QStringLiteral("BEST"), QStringLiteral("/m")},
                               "en");
  EXPECT_EQ(audio.media_selector()->currentData().toString(), QStringLiteral("audio"));
  EXPECT_EQ(audio.format_selector()->currentText(), QStringLiteral("MP3"));
  EXPECT_EQ(audio.format_label()->text(), QStringLiteral("Audio format"));
  // Switching to video replaces the formats and the label together, and starts at 1080p.
  audio.media_selector()->setCurrentIndex(1);
  EXPECT_EQ(audio.format_selector()->currentText(), QStringLiteral("1080p"));
  EXPECT_EQ(audio.format_label()->text(), QStringLiteral("Video quality"));

  TxtImportOptionsDialog video(QStringLiteral("/tmp/b.txt"),
                               {QString(), QStringLiteral("video"), QStringLiteral("720p"), QStringLiteral("/m")},
                               "en");
  EXPECT_EQ(video.format_selector()->currentText(), QStringLiteral("720p"));
  // Only the file name is shown, without its folder.
  EXPECT_EQ(video.findChild<QLabel*>(QStringLiteral("importOptionsFile"))->text(), QStringLiteral("b.txt"));

  // A blank folder keeps the dialog open with a warning.
  video.folder_field()->clear();
  bool warned = false;
  // confirm() opens a modal box and does not return until it is closed, so the answer has to be
  // scheduled beforehand. The timer fires inside the box's own event loop; without it the test
  // would hang.
  QTimer::singleShot(50, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      warned = box->text() == QStringLiteral("Choose a save location for this import.");
      box->accept();
    }
  });
  video.show();
  video.confirm();
  // The box was closed before confirm() returned, so the flag is already settled.
  EXPECT_TRUE(warned);
  EXPECT_FALSE(video.selected_request().has_value());
  // The refused attempt leaves the dialog usable. The blanks around the path are trimmed, so the
  // request holds /media/out.
  video.folder_field()->setText(QStringLiteral(" /media/out "));
  video.confirm();
  ASSERT_TRUE(video.selected_request().has_value());
  EXPECT_EQ(*video.selected_request(),
            (window::DownloadRequest{QString(), QStringLiteral("video"), QStringLiteral("720p"), "/media/out"}));
  EXPECT_EQ(video.result(), QDialog::Accepted);
}

TEST(ImportBannerGui, Screenshots) {
  FakeImports controller;
  ImportRow limited = job("3", "paused", 2, 8, 48, 2);
  limited.wait_reason = QStringLiteral("rate_limit");
  limited.remaining_seconds = 245;
  limited.provider = QStringLiteral("YouTube");
  ImportRow access = job("5", "paused", 4, 4, 150, 0);
  access.wait_reason = QStringLiteral("access_check");
  // Four rows here, the failed one and the preparing one added below make the six in the expected
  // title.
  controller.rows = {job("1", "active", 3, 10, 97, 3), job("2", "user_paused", 1, 2, 0, 0), limited, access,
                     job("6", "failed", 2, 2, 50, 0)};
  ImportRow preparing = job("preparing:/x", "preparing", 1, 1, 0, 0);
  preparing.name = QStringLiteral("kanal.txt");
  controller.rows.push_back(preparing);
  const QString folder = test::binary_dir() + QStringLiteral("/screenshots");
  QDir().mkpath(folder);
  for (const QString language : {QStringLiteral("en"), QStringLiteral("de")}) {
    QWidget frame;
    frame.setStyleSheet(main_stylesheet());
    frame.setObjectName(QStringLiteral("centralWidget"));
    // The frame owns the banner through the parent pointer and deletes it at the end of each pass.
    auto* banner = new ImportBanner(&frame);
    banner->set_controller(&controller);
    banner->set_language(language);
    banner->refresh(false);
    frame.resize(1100, 300);
    // The frame has no layout, so the banner does not follow its size and is given the same one by
    // hand.
    banner->resize(1100, 300);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    const QImage image = frame.grab().toImage();
    // A failed save ends the whole test, so after a failure in English no German image is written.
    ASSERT_TRUE(image.save(folder + QStringLiteral("/import_banner_%1.png").arg(language)));
    const QString title = banner->findChild<QLabel*>(QStringLiteral("importStatusTitle"))->text();
    EXPECT_EQ(title, language == QLatin1String("de") ? QStringLiteral("TXT-Importe (6)") : "TXT imports (6)");
  }
}

}  // namespace
}  // namespace velmora
