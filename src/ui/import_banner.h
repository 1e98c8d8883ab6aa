#pragma once

// The TXT import banner above the tabs: one row per import job with its
// state, progress in batches and its own pause/resume/retry, stop and delete
// buttons. It mirrors the controller's rows and is rebuilt on every refresh.

#include <QFrame>
#include <QString>
#include <optional>
#include <vector>

#include "controller/window_contract.h"

class QLabel;
class QVBoxLayout;

namespace velmora {

// Title, detail and progress of one job row.
struct ImportJobSummary {
  QString title;
  QString detail;
  int completed = 0;
  int total = 1;
};
ImportJobSummary import_job_summary(const ImportRow& row, const QString& language);
// "4:05" from one minute on, else "45 s".
QString import_countdown(std::int64_t seconds);

class ImportBanner : public QFrame {
  Q_OBJECT
 public:
  explicit ImportBanner(QWidget* parent = nullptr);

  void set_controller(ControllerApi* controller) { controller_ = controller; }
  void set_language(const QString& language) { language_ = language; }
  // Reads the controller's rows and rebuilds the banner; hidden while
  // `suppressed` (the diagnostics panel fills the window) or without rows.
  // Gives the rows, or nothing when the controller offers none or failed.
  std::optional<std::vector<ImportRow>> refresh(bool suppressed);

 Q_SIGNALS:
  // A job button was used; the owner refreshes what depends on the jobs.
  void job_changed();

 private:
  void rebuild(const std::vector<ImportRow>& rows);
  QWidget* make_row(const ImportRow& row);
  void act(ControllerOperation op, qint64 id);

  ControllerApi* controller_ = nullptr;
  QString language_ = QStringLiteral("system");
  QLabel* title_ = nullptr;
  QWidget* rows_ = nullptr;
  QVBoxLayout* rows_layout_ = nullptr;
};

}  // namespace velmora
