/*
 * Replaces and moves files so that the final name does not show half-written content. New data
 * goes to a temporary file first, is flushed, and only then renamed over the target; outside
 * Windows the folder is synced last. When a step fails, the temporary file is removed where one
 * was made and a FileError is thrown.
 */
#include "base/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "base/errors.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#else
#include <windows.h>
#endif

namespace velmora {
namespace {

void sync_directory([[maybe_unused]] const QString& directory) {
#ifndef _WIN32
  // The new name is an entry in the folder, so the folder needs its own sync for the rename to
  // survive a power loss. A folder that cannot be opened is skipped, as the file is already in
  // place.
  const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
#endif
}

void write_and_flush(const QString& temporary_path, const QByteArray& data) {
  QFile file(temporary_path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw FileError(QStringLiteral("%1: %2").arg(temporary_path, file.errorString()));
  }
  // A short write counts as a failure too. The reason is read before close(), which can clear it.
  if (file.write(data) != data.size() || !file.flush()) {
    const QString reason = file.errorString();
    file.close();
    QFile::remove(temporary_path);
    throw FileError(QStringLiteral("%1: %2").arg(temporary_path, reason));
  }
#ifndef _WIN32
  ::fsync(file.handle());
#endif
  // Closed before the rename, because Windows does not normally replace or rename a file that is
  // open.
  file.close();
}

void rename_over(const QString& from, const QString& to) {
#ifndef _WIN32
  if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
    const QString reason = QString::fromLocal8Bit(strerror(errno));
    QFile::remove(from);
    throw FileError(QStringLiteral("%1: %2").arg(to, reason));
  }
#else
  if (!MoveFileExW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(from).utf16()),
                   reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(to).utf16()),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    QFile::remove(from);
    throw FileError(QStringLiteral("%1: cannot replace (error %2)").arg(to).arg(GetLastError()));
  }
#endif
}

}  // namespace

void replace_file_atomically(const QString& path, const QString& temporary_path, const QByteArray& data) {
  const QString parent = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(parent)) throw FileError(QStringLiteral("%1: cannot create folder").arg(parent));
  write_and_flush(temporary_path, data);
  rename_over(temporary_path, path);
  sync_directory(parent);
}

void write_file_atomically(const QString& path, const QByteArray& data) {
  // The temporary file sits beside the target because a rename cannot cross volumes. For a.json it
  // is named like a.json.1f2e3d4c.tmp.
  const QString temporary =
      path + QStringLiteral(".") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8) + QStringLiteral(".tmp");
  replace_file_atomically(path, temporary, data);
}

void move_file(const QString& from, const QString& to) {
  if (QFile::rename(from, to)) return;
  // An existing target is refused, not overwritten.
  if (QFileInfo::exists(to)) throw FileError(QStringLiteral("%1: target exists").arg(to));
  // Different volumes: copy under a temporary name, then rename, then delete.
  const QString temporary = to + QStringLiteral(".velmora-move");
  // QFile::copy refuses an existing target, so a leftover from an interrupted move has to go
  // first.
  QFile::remove(temporary);
  if (!QFile::copy(from, temporary)) {
    QFile::remove(temporary);
    throw FileError(QStringLiteral("%1: cannot copy to %2").arg(from, to));
  }
  if (!QFile::rename(temporary, to)) {
    QFile::remove(temporary);
    throw FileError(QStringLiteral("%1: cannot move to %2").arg(from, to));
  }
  // The source goes last, so a failure in any earlier step leaves it in place.
  QFile::remove(from);
}

}  // namespace velmora
