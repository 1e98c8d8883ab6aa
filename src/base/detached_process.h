#pragma once

#include <QString>
#include <QStringList>

namespace velmora {

// Starts a program that outlives us: no console window, none of our handles
// inherited, nobody waits for it. Gives its process id; throws
// ProcessStartError (base/process.h) when it cannot be started.
qint64 start_detached(const QString& program, const QStringList& arguments,
                      const QString& working_directory = QString());

}  // namespace velmora
