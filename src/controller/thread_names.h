#pragma once

#include <QString>

namespace velmora {

// Names the calling thread ("velmora-download-worker", ...) so that a
// debugger, `top -H` or a crash report shows whose thread it is.
void name_current_thread(const QString& name);

}  // namespace velmora
