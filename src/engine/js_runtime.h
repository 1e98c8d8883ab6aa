#pragma once

#include <QString>
#include <QStringList>

namespace velmora {

// The arguments that hand a JavaScript runtime to the engine: nothing, or
// "--js-runtimes" and "<name>:<path>". Deno beats Node, and a runtime beside
// the engine beats one on the search path. Nothing either when the engine at
// `engine_path` does not know "--js-runtimes" (older builds reject every
// command line that carries it). Answers are remembered per engine; safe to
// call from any thread.
QStringList javascript_runtime_arguments(const QString& engine_path);

// The runtime lookup alone, without asking the engine: "<name>:<path>" or empty.
QString locate_javascript_runtime(const QString& engine_path);

// Whether the engine lists "--js-runtimes" in its help; remembered per path and
// modification time. False when the engine cannot be asked.
bool engine_supports_js_runtimes(const QString& engine_path);

}  // namespace velmora
