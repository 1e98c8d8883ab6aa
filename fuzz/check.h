#pragma once

// What every fuzz check shares: the check functions themselves (one per
// boundary, each fed raw bytes) and the condition macro they use. The same
// functions run under libFuzzer and in the unit tests that replay the corpora
// and every input that ever failed, so the two can never drift apart.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <vector>

namespace velmora::fuzz {

// Stops the process with the failed condition: libFuzzer keeps the input as a
// crash, and a replaying unit test fails loudly instead of going on.
[[noreturn]] void fail(const char* condition, const char* file, int line);

void check_txt_import(QByteArrayView data);
void check_settings(QByteArrayView data);
void check_engine_output(QByteArrayView data);
void check_recorder_output(QByteArrayView data);
void check_probe(QByteArrayView data);
void check_updates(QByteArrayView data);
void check_i18n(QByteArrayView data);

// An input kept in the source tree: a seed of the corpus, or an input that
// once failed and is now a regression case.
struct KeptInput {
  QString path;
  QByteArray bytes;
};

// Every seed in fuzz/corpus/<target> and every case in fuzz/regressions/<target>.
std::vector<KeptInput> kept_inputs(const QString& target);

// Feeds every kept input of `target` through `check`, as the unit tests do; a
// failure report names the input. Gives how many inputs ran.
int replay_kept_inputs(const QString& target, void (*check)(QByteArrayView));

}  // namespace velmora::fuzz

#define FUZZ_REQUIRE(condition) \
  ((condition) ? static_cast<void>(0) : ::velmora::fuzz::fail(#condition, __FILE__, __LINE__))
