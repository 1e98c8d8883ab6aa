/*
 * Plans how a recording's pieces become one file, then checks and moves the result and clears up
 * after it. prepare_finalisation collects the non-empty pieces, has readable ones told from
 * unreadable, and returns a work record holding an output and, where needed, an ffmpeg command and
 * a concat list. The caller runs that command between the two steps, then passes the same record
 * to complete_finalisation on success or to abandon_finalisation otherwise. The record is the only
 * state that links the steps, so it must be handed on unchanged.
 */
#include "live/live_finalisation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/atomic_file.h"
#include "base/errors.h"

namespace velmora {
namespace {

bool non_empty_file(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.size() > 0;
}

// Compares the absolute paths as text and does not resolve links, so it also works for files that
// no longer exist.
bool same_file(const QString& a, const QString& b) {
  return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
}

// "dir/name.ext" → "dir/name<insert>.ext".
QString with_before_extension(const QString& path, const QString& insert, const QString& extension) {
  // Only the last suffix is dropped: "a/show.part.ts" with ".pieces" and "ffconcat" gives
  // "a/show.part.pieces.ffconcat".
  const QFileInfo info(path);
  return info.dir().filePath(info.completeBaseName() + insert + u'.' + extension);
}

// The finalisation command with its input replaced by the concat list.
QStringList joined_command(QStringList command, const QString& list_file) {
  // Only the first "-i" and its value are replaced, so options before and after it keep their
  // places. A command without an input is returned unchanged.
  const qsizetype input_at = command.indexOf(QStringLiteral("-i"));
  if (input_at < 0 || input_at + 1 >= command.size()) return command;
  command.remove(input_at, 2);
  command.insert(input_at, QStringLiteral("-f"));
  command.insert(input_at + 1, QStringLiteral("concat"));
  // The list holds absolute paths, which ffmpeg's concat reader refuses unless its safe mode is
  // off.
  command.insert(input_at + 2, QStringLiteral("-safe"));
  command.insert(input_at + 3, QStringLiteral("0"));
  command.insert(input_at + 4, QStringLiteral("-i"));
  command.insert(input_at + 5, list_file);
  return command;
}

QString native_list(const QStringList& paths) {
  QStringList shown;
  for (const QString& path : paths) shown << QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
  return shown.join(QStringLiteral(", "));
}

void write_list(const QString& path, const QStringList& inputs) {
  QByteArray data("ffconcat version 1.0\n");
  for (const QString& input : inputs) data += concat_list_line(QFileInfo(input).absoluteFilePath()).toUtf8() + '\n';
  write_file_atomically(path, data);
}

}  // namespace

QString concat_list_line(const QString& absolute_path) {
  QString path = QDir::fromNativeSeparators(absolute_path);
  // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added and
  // a new one opened: it's becomes 'it'\''s'.
  path.replace(QStringLiteral("'"), QStringLiteral("'\\''"));
  return QStringLiteral("file '%1'").arg(path);
}

qint64 recorded_size(const RecordingCommandPlan& plan, const QStringList& earlier_pieces) {
  qint64 size = recording_output_size(plan);
  // The maximum, not the sum: sizes of 10, 4 and 7 give 10. A missing piece counts as 0.
  for (const QString& piece : earlier_pieces) size = std::max(size, QFileInfo(piece).size());
  return size;
}

bool has_recorded_data(const RecordingCommandPlan& plan, const QStringList& earlier_pieces) {
  return recorded_size(plan, earlier_pieces) > 0;
}

FinalisationWork prepare_finalisation(const RecordingCommandPlan& plan, const QStringList& earlier_pieces,
                                      const std::optional<QString>& ffmpeg_path, const MediaCheck& check) {
  FinalisationWork work;
  for (const QString& piece : earlier_pieces) {
    if (non_empty_file(piece)) work.inputs << piece;
  }
  // The current output is the newest piece, so it goes last; the join follows this order.
  const std::optional<QString> current = find_recording_output(plan);
  if (current && non_empty_file(*current)) work.inputs << *current;
  if (work.inputs.isEmpty()) throw NotFound(QStringLiteral("Recording output is missing: ") + plan.working_destination);

  std::optional<QString> ffmpeg = ffmpeg_path;
  // The program named by the plan's own command takes precedence over the path passed in.
  if (plan.finalize_command && !plan.finalize_command->isEmpty()) ffmpeg = plan.finalize_command->front();
  const bool can_join = ffmpeg && !ffmpeg->trimmed().isEmpty();
  // A survey is made only when ffmpeg will read the inputs; a lone earlier piece, or pieces saved
  // separately, need none.
  const bool converts_current =
      work.inputs.size() == 1 && current && work.inputs.front() == *current && plan.finalize_command;
  if ((work.inputs.size() > 1 && can_join) || converts_current) {
    InputSurvey survey = check.survey(work.inputs);
    // ffmpeg's concat reader ends the join at a piece it cannot open (and still
    // succeeds): such a piece is left out and kept, the others are joined.
    // When no piece can be read, all go to ffmpeg; its result then cannot be
    // verified and every piece stays.
    if (!survey.unreadable.isEmpty() && survey.unreadable.size() < work.inputs.size()) {
      // With three inputs of which one is unreadable, two stay in the join and one moves to the
      // skipped list. The survey drops its entries too, so that it describes only what ffmpeg is
      // given.
      work.skipped = survey.unreadable;
      for (const QString& piece : work.skipped) {
        work.inputs.removeAll(piece);
        survey.problems.remove(piece);
      }
      survey.unreadable.clear();
    }
    work.survey = survey;
  }

  // The counts are taken after skipping, so a recording of several pieces can still end up here or
  // in the next branch.
  if (work.inputs.size() == 1 && current && work.inputs.front() == *current) {
    // One connection: the plan's own finishing.
    if (plan.finalize_command) {
      work.command = finalize_command_for(plan);
      work.output = plan.completion_source.value_or(plan.working_destination);
    } else {
      work.output = *current;
    }
    return work;
  }
  if (work.inputs.size() == 1) {
    // Only an earlier piece holds data: it is saved as it is.
    work.output = work.inputs.front();
    return work;
  }

  if (!can_join) {
    // Nothing can join them: each piece is saved on its own, none is lost.
    work.output = work.inputs.back();
    return work;
  }
  const QString list_file =
      with_before_extension(plan.working_destination, QStringLiteral(".pieces"), QStringLiteral("ffconcat"));
  write_list(list_file, work.inputs);
  work.list_file = list_file;
  if (plan.finalize_command && plan.completion_source) {
    work.command = joined_command(*plan.finalize_command, list_file);
    work.output = *plan.completion_source;
  } else {
    // The name comes from the destination and the folder from the working file: "out/show.mp4" and
    // "tmp/show.ts" give "tmp/show.merging.mp4". The suffix matters because ffmpeg picks the
    // container by it.
    work.output =
        with_before_extension(plan.destination, QStringLiteral(".merging"), QFileInfo(plan.destination).suffix());
    work.output = QFileInfo(plan.working_destination).dir().filePath(QFileInfo(work.output).fileName());
    // "-y" replaces a partial file left by an earlier try, "-map 0" takes all streams instead of
    // one per kind, and "-c copy" avoids re-encoding.
    work.command = QStringList{*ffmpeg,
                               QStringLiteral("-y"),
                               QStringLiteral("-loglevel"),
                               QStringLiteral("error"),
                               QStringLiteral("-fflags"),
                               QStringLiteral("+discardcorrupt"),
                               QStringLiteral("-f"),
                               QStringLiteral("concat"),
                               QStringLiteral("-safe"),
                               QStringLiteral("0"),
                               QStringLiteral("-i"),
                               list_file,
                               QStringLiteral("-map"),
                               QStringLiteral("0"),
                               QStringLiteral("-c"),
                               QStringLiteral("copy"),
                               work.output};
  }
  return work;
}

FinishedRecording complete_finalisation(const RecordingCommandPlan& plan, const FinalisationWork& work,
                                        const MediaCheck& check, const QStringList& ffmpeg_output) {
  QStringList to_save{work.output};
  if (!work.command && work.inputs.size() > 1) to_save = work.inputs;  // saved one by one
  // Every file is checked before the first one moves, so a missing one throws while all are still
  // in place.
  for (const QString& file : to_save) {
    if (!non_empty_file(file)) throw NotFound(QStringLiteral("Recording output is missing: ") + file);
  }
  // Checked before anything moves: the output's name is what ffmpeg printed.
  MediaVerdict verdict{true, QString()};
  if (work.command) {
    const QStringList others = work.list_file ? QStringList{*work.list_file} : QStringList();
    verdict = check.verify(work.survey.value_or(InputSurvey{}), work.output, ffmpeg_output, others);
  }

  FinishedRecording finished;
  QStringList written;
  for (const QString& file : to_save) {
    written << move_into_place(file, plan.destination);
    if (finished.written.isEmpty()) finished.written = written.back();
  }
  if (work.list_file) QFile::remove(*work.list_file);
  finished.kept = work.skipped;
  if (!verdict.verified) {
    finished.verified = false;
    for (const QString& input : work.inputs) {
      if (!written.contains(input)) finished.kept << input;
    }
    finished.note = QStringLiteral("The finished recording could not be verified (%1); every piece was kept: %2")
                        .arg(verdict.reason, native_list(finished.kept));
    return finished;
  }
  for (const QString& input : work.inputs) {
    // An input that is itself the finished file must not be deleted. One that was moved away is
    // already gone, and removing a missing file merely returns false.
    if (written.contains(input) || same_file(input, plan.destination)) continue;
    QFile::remove(input);
  }
  if (!finished.kept.isEmpty()) {
    finished.note = QStringLiteral("Unreadable pieces were left out and kept: %1").arg(native_list(finished.kept));
  } else {
    // The backend's leftovers may include a kept piece; they go only when none is kept.
    remove_recording_output(plan);
  }
  return finished;
}

void abandon_finalisation(const FinalisationWork& work) {
  if (work.list_file) QFile::remove(*work.list_file);
  // Without a command the output is one of the inputs, and a recorded piece must survive a
  // cancelled finish.
  if (work.command && !work.inputs.contains(work.output)) QFile::remove(work.output);
}

}  // namespace velmora
