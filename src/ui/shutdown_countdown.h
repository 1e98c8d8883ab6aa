#pragma once

// The last chance to keep the machine on after the queue has finished: a
// countdown that confirms itself, and a Cancel button. It never powers
// anything off; its caller does, when it was accepted and confirmed.

#include <QDialog>
#include <QTimer>

class QLabel;

namespace velmora {

class ShutdownCountdownDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ShutdownCountdownDialog(int seconds = 30, QWidget* parent = nullptr);

  bool confirmed() const { return confirmed_; }
  int remaining_seconds() const { return remaining_; }
  QLabel* countdown_label() const { return countdown_; }

  void accept() override;
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void tick();
  void show_remaining();

  int remaining_ = 0;
  bool confirmed_ = false;
  QTimer timer_;
  QLabel* countdown_ = nullptr;
};

}  // namespace velmora
