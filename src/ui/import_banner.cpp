/*
 * Shows the TXT import jobs as a banner with one row per job, giving its state, its progress and
 * buttons that act on it. A refresh asks the controller for the jobs and either hides the banner
 * or replaces all rows with new ones. The texts and progress numbers of a row are worked out from
 * the job and the language alone, apart from the widgets. A click calls the controller and then
 * emits job_changed; the banner does not redraw itself, so the new state appears with the next
 * refresh.
 */
#include "ui/import_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/i18n/i18n.h"
#include "ui/widgets.h"

namespace velmora {

// From one minute up the result is minutes and two-digit seconds, below that plain seconds: 75
// gives "1:15", 65 gives "1:05", 59 gives "59 s". Hours are not split off, so 3600 gives "60:00".
// A negative rest counts as 0.
QString import_countdown(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(0, seconds);
  if (seconds >= 60) return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
  return QStringLiteral("%1 s").arg(seconds);
}

ImportJobSummary import_job_summary(const ImportRow& row, const QString& language) {
  ImportJobSummary s;
  // At least 1, because a QProgressBar with the range 0 to 0 shows a busy animation instead of a
  // value.
  s.total = std::max(1, row.total_batches);
  const int batch = std::max(1, row.batch);
  // The batch counts from 1 and is the one in progress, so the finished ones are one fewer: batch
  // 3 of 5 gives 2. A batch beyond the total, such as 9 of 5, is held at 5 to stay within the
  // bar's range.
  s.completed = std::clamp(batch - 1, 0, s.total);
  const QVariantMap values{
      {QStringLiteral("batch"), batch},
      {QStringLiteral("total"), s.total},
      {QStringLiteral("queued"), std::max(0, row.queued)},
      {QStringLiteral("quarantined"), std::max(0, row.quarantined)},
      {QStringLiteral("extra"), QString()},
      {QStringLiteral("provider"), row.provider.isEmpty() ? QStringLiteral("YouTube") : row.provider},
      {QStringLiteral("countdown"), import_countdown(row.remaining_seconds)}};
  const auto tr = [&](const char* key) { return translate(QLatin1String(key), language, values); };
  const QString wait = row.wait_reason.value_or(QString());
  // Must be tested before the plain "paused" below, which would otherwise catch this case and
  // announce a limit.
  if (row.status == QLatin1String("paused") && wait == QLatin1String("access_check")) {
    s.title = tr("import.access_check");
    s.detail = tr("import.access_resume_manual");
  } else if (row.status == QLatin1String("paused")) {
    s.title = tr("import.limit");
    s.detail = tr("import.resume");
  } else if (row.status == QLatin1String("user_paused")) {
    s.title = tr("import.state.paused");
    s.detail = tr("import.detail");
  } else if (row.status == QLatin1String("cancelled")) {
    s.title = tr("import.state.stopped");
    s.detail = tr("import.detail");
  } else if (row.status == QLatin1String("failed")) {
    s.title = tr("import.state.failed");
    s.detail = tr("import.detail");
  } else if (row.status == QLatin1String("preparing")) {
    s.title = tr("import.state.preparing");
    s.detail = tr("import.state.preparing.detail");
  } else {
    // Also catches "active" and any status not named above.
    s.title = tr("import.checking");
    s.detail = tr("import.detail");
  }
  return s;
}

ImportBanner::ImportBanner(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("importStatusBanner"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 7, 12, 7);
  layout->setSpacing(6);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("importStatusTitle"));
  layout->addWidget(title_);
  rows_ = new QWidget(this);
  rows_->setObjectName(QStringLiteral("importStatusRows"));
  rows_layout_ = new QVBoxLayout(rows_);
  rows_layout_->setContentsMargins(0, 0, 0, 0);
  rows_layout_->setSpacing(5);
  layout->addWidget(rows_);
  setVisible(false);
}

// Returns nothing if the rows could not be obtained, and an empty list if there are no jobs, so
// the caller can tell the two apart.
std::optional<std::vector<ImportRow>> ImportBanner::refresh(bool suppressed) {
  if (!controller_ || !controller_->offers(ControllerOperation::import_session_rows)) {
    setVisible(false);
    return std::nullopt;
  }
  std::vector<ImportRow> rows;
  try {
    rows = controller_->import_session_rows();
  } catch (const std::exception&) {
    // Hidden until a later refresh succeeds.
    setVisible(false);
    return std::nullopt;
  }
  // While suppressed, the banner stays hidden but the rows are still fetched and returned for the
  // caller's use.
  if (suppressed || rows.empty()) {
    setVisible(false);
    return rows;
  }
  rebuild(rows);
  setVisible(true);
  return rows;
}

void ImportBanner::rebuild(const std::vector<ImportRow>& rows) {
  title_->setText(
      translate(QStringLiteral("import.jobs"), language_, {{QStringLiteral("count"), static_cast<int>(rows.size())}}));
  // Taking an item out hands it to this loop, and deleting it does not delete its widget. The
  // widget goes by deleteLater because a refresh started from job_changed can run inside the click
  // of a button in that very row; it is hidden first, as it lives on until the event loop removes
  // it.
  while (QLayoutItem* item = rows_layout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  for (const ImportRow& row : rows) rows_layout_->addWidget(make_row(row));
}

QWidget* ImportBanner::make_row(const ImportRow& row) {
  const ImportJobSummary summary = import_job_summary(row, language_);
  auto* frame = new QFrame(rows_);
  frame->setObjectName(QStringLiteral("importJobRow"));
  auto* layout = new QHBoxLayout(frame);
  layout->setContentsMargins(8, 4, 6, 4);
  layout->setSpacing(8);
  const QString name = row.name.isEmpty() ? QStringLiteral("TXT-Import #") + row.id : row.name;
  auto* name_label = new QLabel(name, frame);
  name_label->setObjectName(QStringLiteral("importJobName"));
  name_label->setToolTip(name);
  name_label->setMinimumWidth(120);
  name_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  layout->addWidget(name_label, 2);
  auto* state = new QLabel(summary.title, frame);
  state->setObjectName(QStringLiteral("importJobState"));
  state->setToolTip(summary.detail);
  layout->addWidget(state);
  auto* detail = new QLabel(summary.detail, frame);
  detail->setObjectName(QStringLiteral("mutedLabel"));
  detail->setMinimumWidth(150);
  layout->addWidget(detail, 2);
  auto* progress = new QProgressBar(frame);
  progress->setObjectName(QStringLiteral("importStatusProgress"));
  progress->setRange(0, summary.total);
  progress->setValue(summary.completed);
  progress->setTextVisible(false);
  progress->setFixedWidth(130);
  progress->setToolTip(
      translate(QStringLiteral("import.tooltip"), language_,
                {{QStringLiteral("completed"), summary.completed}, {QStringLiteral("total"), summary.total}}));
  layout->addWidget(progress);
  // A job still being prepared gets no buttons.
  if (row.status == QLatin1String("preparing")) return frame;

  bool numeric = false;
  // An id that is not a number gives 0 and clears the flag, which disables all buttons of the row,
  // so 0 is never sent to the controller by a click.
  const qint64 id = row.id.toLongLong(&numeric);
  const auto button = [&](const QString& object, const QString& icon, const QString& colour, const char* tip,
                          bool enabled, ControllerOperation op) {
    auto* b = new QToolButton(frame);
    b->setObjectName(object);
    b->setFixedSize(34, 28);
    b->setIconSize(QSize(18, 18));
    // The theme pads tool buttons for text; these carry only their icon.
    b->setStyleSheet(QStringLiteral("QToolButton { padding: 0px; }"));
    b->setIcon(action_icon(icon, QColor(colour)));
    b->setToolTip(translate(QLatin1String(tip), language_));
    b->setToolTipDuration(7000);
    b->setEnabled(enabled && numeric);
    // The operation and the id are copied into the handler, so it does not depend on the row data,
    // which is gone by the time of the click.
    connect(b, &QToolButton::clicked, this, [this, op, id] { act(op, id); });
    layout->addWidget(b);
  };
  const QString& s = row.status;
  if (s == QLatin1String("failed") || s == QLatin1String("paused")) {
    button(QStringLiteral("importJobPauseButton"), QStringLiteral("retry"), QStringLiteral("#dff6ff"),
           "import.action.retry.help", true, ControllerOperation::retry_import_session);
  } else if (s == QLatin1String("user_paused")) {
    button(QStringLiteral("importJobPauseButton"), QStringLiteral("play"), QStringLiteral("#dff6ff"),
           "import.action.resume.help", true, ControllerOperation::resume_import_session);
  } else {
    // For other states, such as "cancelled", the pause button is shown but disabled, which keeps
    // the buttons in the same places in each row.
    button(QStringLiteral("importJobPauseButton"), QStringLiteral("pause"), QStringLiteral("#dff6ff"),
           "import.action.pause.help", s == QLatin1String("active"), ControllerOperation::pause_import_session);
  }
  button(QStringLiteral("importJobStopButton"), QStringLiteral("stop"), QStringLiteral("#f0b95e"),
         "import.action.stop.help",
         s == QLatin1String("user_paused") || s == QLatin1String("paused") || s == QLatin1String("active"),
         ControllerOperation::stop_import_session);
  button(QStringLiteral("importJobDeleteButton"), QStringLiteral("close"), QStringLiteral("#ff9da7"),
         "import.action.delete.help", true, ControllerOperation::delete_import_session);
  return frame;
}

void ImportBanner::act(ControllerOperation op, qint64 id) {
  // Asked again at the click, since the controller may have changed after the row was built.
  if (controller_ && controller_->offers(op)) {
    switch (op) {
      case ControllerOperation::pause_import_session:
        controller_->pause_import_session(id);
        break;
      case ControllerOperation::resume_import_session:
        controller_->resume_import_session(id);
        break;
      case ControllerOperation::retry_import_session:
        controller_->retry_import_session(id);
        break;
      case ControllerOperation::stop_import_session:
        controller_->stop_import_session(id);
        break;
      case ControllerOperation::delete_import_session:
        controller_->delete_import_session(id);
        break;
      default:
        break;
    }
  }
  // Emitted even if nothing was called, so that listeners can bring an outdated row up to date.
  Q_EMIT job_changed();
}

}  // namespace velmora
