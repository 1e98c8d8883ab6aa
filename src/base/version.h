#pragma once

#include <QString>

namespace velmora {

// The application's own version: shown in the window, sent in the updater's
// user agent and compared with published releases. Four dot-separated numbers,
// the form release versions are compared in.
inline const QString APPLICATION_VERSION = QStringLiteral("0.5.7.7");

}  // namespace velmora
