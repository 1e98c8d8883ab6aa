// How long the settings dialog takes to open with a full log (goal: under
// 150 ms), and how long a save takes until every running part has the new
// values: the file written and reloaded, the window's preferences applied.

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "controller/controller.h"
#include "ui/main_window.h"
#include "ui/settings/settings_dialog.h"

using namespace velmora;

namespace {

// Takes its own copy, so sorting leaves the caller's samples in order. It needs at least one
// value; the 15 rounds used here give index 7, the exact middle.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so the variable has to be set
  // before that. A value already in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir;
  const RuntimePaths paths(dir.filePath(QStringLiteral("data")));
  ControllerOptions options;
  options.set_sign_in_launch = [](bool) {};
  LocalDownloadController controller(paths, options);
  DownloadMainWindow window(&controller);
  controller.attach_window(&window);
  window.show();
  for (int i = 0; i < 5000; ++i) controller.persist_status_log(QStringLiteral("Einstellungen gespeichert."));

  constexpr int ROUNDS = 15;
  std::vector<double> open_ms;
  std::vector<double> save_ms;
  for (int round = 0; round < ROUNDS; ++round) {
    QElapsedTimer timer;
    timer.start();
    {
      // The log rows are fetched as constructor arguments inside the timed span, so the opening
      // figure includes reading them as well as building and showing the dialog.
      SettingsDialog dialog(
          settings_map(controller.settings()), controller.problem_log_rows(), controller.diagnostic_log_rows(),
          [&controller] { return controller.diagnostic_log_rows(); }, QString(), QString(), &window);
      dialog.show();
      QApplication::processEvents();
      open_ms.push_back(timer.nsecsElapsed() / 1e6);
      SettingsDialogValues values = dialog.current_values();
      // Runs through 1, 2, 3 and starts again, while the scale alternates between 1.0 and 0.9, so
      // each save carries values that differ from the previous round's.
      values.max_concurrent_downloads = 1 + round % 3;
      values.ui_scale = round % 2 ? 0.9 : 1.0;
      // Restarted here so that showing the dialog and reading its values stay out of the save
      // figure.
      timer.restart();
      controller.save_settings(values.to_dict());
      save_ms.push_back(timer.nsecsElapsed() / 1e6);
    }
  }
  controller.close();
  std::printf("settings_dialog_open_ms: %.1f\n", median(open_ms));
  std::printf("save_settings_apply_ms: %.1f\n", median(save_ms));
  return 0;
}
