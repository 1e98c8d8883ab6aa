#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace velmora {

class EventFlag;

// The option names ("--no-simulate", ...) of an engine argument list, in order.
QStringList engine_option_names(const QStringList& arguments);

// The first option of `arguments` (the engine's arguments without the
// executable and without the source) that the engine at `engine_path` does
// not know, or nothing.
//
// An engine older than an option we pass refuses every command line with it,
// so without this check each job would fail the same way and be retried for
// hours. The engine is asked once: it is started with the options and no
// source, which it answers either with "no such option" or with its complaint
// about the missing source. Answers are remembered per engine path and
// modification time (a replaced engine is asked again). An engine that cannot
// be asked is taken to know everything: its own run reports what is wrong.
std::optional<QString> first_unknown_engine_option(const QString& engine_path, const QStringList& arguments,
                                                   const EventFlag* cancel = nullptr);

// The option an engine refused, read from its answer; nothing for other texts.
std::optional<QString> refused_engine_option(const QString& output);

// The user's message for a job the engine cannot run because of `option`.
QString unknown_engine_option_message(const QString& option);

}  // namespace velmora
