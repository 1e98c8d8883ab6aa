/*
 * Loads stored fuzz inputs from the source tree and runs them through a check, aborting the
 * process at the first failed condition. The replay loop records the current input's path in a
 * function-local static, which fail reads to name the culprit. That shared state has no lock, so
 * replays must not overlap on several threads.
 */
#include "check.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>

namespace velmora::fuzz {
namespace {

// The kept input being replayed, for the failure report; empty under libFuzzer,
// which reports the input itself.
QByteArray& replayed_input() {
  static QByteArray path;
  return path;
}

}  // namespace

void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
  if (!replayed_input().isEmpty()) std::fprintf(stderr, "input: %s\n", replayed_input().constData());
  std::fflush(stderr);
  std::abort();
}

std::vector<KeptInput> kept_inputs(const QString& target) {
  std::vector<KeptInput> inputs;
  for (const char* kind : {"corpus", "regressions"}) {
    const QDir folder(QStringLiteral(VELMORA_FUZZ_DIR "/%1/%2").arg(QLatin1String(kind), target));
    // Sorted by name for a repeatable order. A folder that does not exist lists no files, so it
    // simply adds nothing.
    for (const QFileInfo& file : folder.entryInfoList(QDir::Files, QDir::Name)) {
      QFile input(file.filePath());
      if (!input.open(QIODevice::ReadOnly)) fail("a kept input is readable", __FILE__, __LINE__);
      inputs.push_back(KeptInput{file.filePath(), input.readAll()});
    }
  }
  return inputs;
}

int replay_kept_inputs(const QString& target, void (*check)(QByteArrayView)) {
  int count = 0;
  for (const KeptInput& input : kept_inputs(target)) {
    replayed_input() = input.path.toUtf8();
    check(input.bytes);
    ++count;
  }
  // Cleared so that a later failure outside a replay does not name the last input.
  replayed_input().clear();
  return count;
}

}  // namespace velmora::fuzz
