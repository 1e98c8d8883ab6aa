#pragma once

#include <QByteArray>
#include <QString>

namespace velmora {

// Writes `data` to `temporary_path`, flushes it to disk and renames it over
// `path`, so readers see either the old or the new file, never a mixture.
// Throws FileError; on failure the old file is untouched.
void replace_file_atomically(const QString& path, const QString& temporary_path, const QByteArray& data);

// Same, with a unique temporary name beside `path`.
void write_file_atomically(const QString& path, const QByteArray& data);

// Moves a file, across volumes if needed (copy, flush, delete). Throws FileError.
void move_file(const QString& from, const QString& to);

}  // namespace velmora
