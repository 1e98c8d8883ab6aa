#include <QApplication>
#include <QMainWindow>

namespace velmora {

int run_main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ferrowin"));
  QApplication::setOrganizationName(QStringLiteral("Velmora"));
  QMainWindow window;
  window.show();
  return app.exec();
}

}  // namespace velmora
