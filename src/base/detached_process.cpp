/*
 * Configures a local QProcess only to launch with: startDetached() leaves the program running on
 * its own, so the object may be destroyed on return.
 */
#include "base/detached_process.h"

#include <QProcess>

#include "base/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora {

qint64 start_detached(const QString& program, const QStringList& arguments, const QString& working_directory) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  // Without this call the program starts in our own current directory.
  if (!working_directory.isEmpty()) process.setWorkingDirectory(working_directory);
#ifdef _WIN32
  process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
    args->flags |= CREATE_NO_WINDOW;
    args->inheritHandles = FALSE;
  });
#endif
  qint64 pid = 0;
  if (!process.startDetached(&pid)) throw ProcessStartError(process.errorString());
  return pid;
}

}  // namespace velmora
