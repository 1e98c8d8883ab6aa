/*
 * Shows a modal countdown that accepts itself at zero unless the user cancels first. The
 * constructor only prepares the timer; showing the dialog starts it, and each tick lowers the
 * count until accept() is called. Buttons and countdown end in the same accept() and reject(),
 * which record the decision and stop the timer.
 */
#include "ui/shutdown_countdown.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace velmora {

ShutdownCountdownDialog::ShutdownCountdownDialog(int seconds, QWidget* parent)
    : QDialog(parent), remaining_(std::max(0, seconds)) {
  setWindowTitle(QStringLiteral("Herunterfahren bestätigen"));
  setModal(true);
  setMinimumWidth(440);
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(QStringLiteral("Windows wird nach Abschluss heruntergefahren"), this);
  heading->setObjectName(QStringLiteral("sectionTitle"));
  heading->setWordWrap(true);
  auto* text = new QLabel(QStringLiteral("Alle Downloads sind abgeschlossen. Du kannst das Herunterfahren jetzt "
                                         "abbrechen oder es nach dem Countdown bestätigen lassen."),
                          this);
  text->setWordWrap(true);
  countdown_ = new QLabel(this);
  countdown_->setObjectName(QStringLiteral("shutdownCountdown"));
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
  buttons->addButton(QStringLiteral("Herunterfahren"), QDialogButtonBox::AcceptRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &ShutdownCountdownDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &ShutdownCountdownDialog::reject);
  layout->addWidget(heading);
  layout->addWidget(text);
  layout->addWidget(countdown_);
  layout->addWidget(buttons);
  show_remaining();
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &ShutdownCountdownDialog::tick);
}

void ShutdownCountdownDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (remaining_ == 0) {
    // Nothing to count down: confirmed once the dialog's loop runs.
    QTimer::singleShot(0, this, &ShutdownCountdownDialog::accept);
  } else if (!timer_.isActive() && !confirmed_) {
    // Started only if idle, so that showing the dialog again does not restart the running second.
    timer_.start();
  }
}

void ShutdownCountdownDialog::tick() {
  // Acting at 1 makes the length exact: from 30, the first tick shows 29 and the thirtieth shows 0
  // and accepts.
  if (remaining_ <= 1) {
    remaining_ = 0;
    show_remaining();
    accept();
    return;
  }
  --remaining_;
  show_remaining();
}

void ShutdownCountdownDialog::show_remaining() {
  countdown_->setText(QStringLiteral("Herunterfahren in %1 Sekunden").arg(remaining_));
}

void ShutdownCountdownDialog::accept() {
  // Set before QDialog::accept(), whose signals may lead a listener to ask confirmed().
  confirmed_ = true;
  timer_.stop();
  QDialog::accept();
}

// Escape and closing the window also arrive here, so both count as cancelling.
void ShutdownCountdownDialog::reject() {
  confirmed_ = false;
  timer_.stop();
  QDialog::reject();
}

}  // namespace velmora
