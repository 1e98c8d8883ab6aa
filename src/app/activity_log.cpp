/*
 * Writes time-stamped lines to one text file per local day and reads the newest ones back across
 * days. An append takes the clock once, builds the finished line, and only then locks the mutex to
 * create the folder, open the file and write. The change counter rises after the write, so a
 * failed append that throws leaves it as it was. Reading works from the files alone and uses
 * neither the mutex nor the counter.
 */
#include "app/activity_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <deque>

#include "base/clock.h"
#include "base/errors.h"
#include "base/text.h"

namespace velmora {
namespace {

// The fixed year-month-day order makes sorting file names the same as sorting days, which
// read_entries relies on to start with the newest.
QString iso_date(const QDate& day) {
  return day.toString(QStringLiteral("yyyy-MM-dd"));
}

}  // namespace

DailyActivityLog::DailyActivityLog(QString folder) : DailyActivityLog(std::move(folder), SystemClock::instance()) {}

DailyActivityLog::DailyActivityLog(QString folder, const Clock& clock) : folder_(std::move(folder)), clock_(clock) {}

QString DailyActivityLog::path_for(std::optional<QDate> day) const {
  const QDate date = day.value_or(clock_.local_now().date());
  return QDir(folder_).filePath(iso_date(date) + QStringLiteral(".log"));
}

// Dropping NULs and folding breaks keeps one entry on one line, since read_entries splits at CR
// and LF. For example "a\r\nb\n" first becomes "a b " and, after trimming, "a b".
QString DailyActivityLog::single_line(const QString& message) {
  QString text;
  text.reserve(message.size());
  for (qsizetype i = 0; i < message.size(); ++i) {
    const QChar c = message.at(i);
    if (c.unicode() == 0) continue;
    if (is_line_break(c)) {
      // CR LF is one break, so it becomes one blank.
      if (c.unicode() == 0x0d && i + 1 < message.size() && message.at(i + 1).unicode() == 0x0a) ++i;
      text += QLatin1Char(' ');
      continue;
    }
    text += c;
  }
  return text.trimmed();
}

QString DailyActivityLog::append(const QString& message) {
  // One clock reading serves both the stamp and the file name, so a line written around midnight
  // cannot land in another day's file.
  const QDateTime now = clock_.local_now();
  const QString line =
      QStringLiteral("[%1 %2] %3\n")
          .arg(iso_date(now.date()), now.time().toString(QStringLiteral("HH:mm:ss")), single_line(message));
  const QString path = path_for(now.date());

  std::lock_guard guard(mutex_);
  if (!QDir().mkpath(folder_)) throw FileError(QStringLiteral("%1: Ordner kann nicht angelegt werden").arg(folder_));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
    throw FileError(QStringLiteral("%1: %2").arg(path, file.errorString()));
  const QByteArray bytes = line.toUtf8();
  if (file.write(bytes) != bytes.size()) throw FileError(QStringLiteral("%1: %2").arg(path, file.errorString()));
  file.close();
  appended_.fetch_add(1);
  return path;
}

std::vector<ActivityLogEntry> DailyActivityLog::read_entries(qint64 limit) const {
  // A limit of zero or below still asks for one entry.
  const size_t bound = static_cast<size_t>(std::max<qint64>(1, limit));
  // Newest file first, stopping once the limit is reached, so a long history
  // costs nothing. No lock is held while reading: each append writes one
  // whole line with one call, and a writer never waits for a reader.
  const QDir dir(folder_);
  if (!dir.exists()) return {};
  const QStringList files = dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name | QDir::Reversed);
  std::deque<ActivityLogEntry> kept;
  for (const QString& name : files) {
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(file.readAll());
    std::vector<ActivityLogEntry> day;
    qsizetype start = 0;
    // Each pass moves start past the line end, so the loop ends even for an empty file; the empty
    // piece after a final line break is skipped below.
    while (start <= text.size()) {
      qsizetype end = start;
      while (end < text.size() && text.at(end) != QLatin1Char('\n') && text.at(end) != QLatin1Char('\r')) ++end;
      const QString line = text.mid(start, end - start).trimmed();
      if (end < text.size() && text.at(end) == QLatin1Char('\r') && end + 1 < text.size() &&
          text.at(end + 1) == QLatin1Char('\n'))
        ++end;
      start = end + 1;
      if (line.isEmpty()) continue;
      ActivityLogEntry entry;
      // In "[2026-12-15 09:41:07] text" the bracket closes at index 20, so the stamp is the 19
      // characters from index 1 and the message starts at 22. A line of another shape is kept
      // whole as the message.
      const qsizetype close = line.indexOf(QStringLiteral("] "));
      if (line.startsWith(QLatin1Char('[')) && close >= 0) {
        entry.timestamp = line.mid(1, close - 1);
        entry.message = line.mid(close + 2);
      } else {
        entry.message = line;
      }
      day.push_back(std::move(entry));
    }
    // Walking the day backwards and pushing to the front keeps the oldest entry first. With a
    // limit of 3, a newest file holding d, e and an older one holding a, b, c give c, d, e.
    for (auto it = day.rbegin(); it != day.rend() && kept.size() < bound; ++it) kept.push_front(std::move(*it));
    if (kept.size() >= bound) break;
  }
  return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

}  // namespace velmora
