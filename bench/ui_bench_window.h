#pragma once

// The real main window, offscreen at its design size, for the UI benches.

#include <QApplication>

#include "ui/main_window.h"

namespace velmora::bench {

class IdleController : public ControllerApi {
 public:
  bool offers(ControllerOperation) const override { return false; }
};

// Call before the QApplication is created.
inline void use_offscreen_platform() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
}

struct BenchWindow {
  IdleController controller;
  DownloadMainWindow window{&controller};
  BenchWindow() {
    window.resize(1320, 820);
    window.show();
    QApplication::processEvents();
  }
};

}  // namespace velmora::bench
