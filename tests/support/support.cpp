/*
 * Gives the tests their surroundings: folder paths, polling, a local HTTP server run as a child
 * process, generated media and small text files. LocalHttpServer owns its process, and its
 * constructor returns only after reading the port that url() needs. The media helper keeps
 * finished files in a cache below the build folder, which outlives a single test program, and
 * hands each caller a copy. Failed setup mostly throws std::runtime_error, while the reading
 * helpers report failure through an empty string or a negative number.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <chrono>
#include <thread>

#include "base/errors.h"

namespace velmora::test {

QString source_dir() {
  return QStringLiteral(VELMORA_SOURCE_DIR);
}
QString tests_dir() {
  return source_dir() + QStringLiteral("/tests");
}
QString binary_dir() {
  return QStringLiteral(VELMORA_BINARY_DIR);
}
QString fake_program(const QString& name) {
  return tests_dir() + QStringLiteral("/fakes/") + name;
}

QString invalid_message(const std::function<void()>& call) {
  try {
    // An exception of a type not derived from InvalidArgument passes through to the test instead
    // of being turned into an empty message.
    call();
  } catch (const InvalidArgument& error) {
    return error.message();
  }
  return QString();
}

TempDir::TempDir() {
  dir_.setAutoRemove(true);
}

bool eventually(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the deadline, so it runs at least once even with a timeout of
  // 0, and once more after each sleep. The steady clock keeps a change of the system time from
  // shortening or stretching the wait.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

LocalHttpServer::LocalHttpServer(const QString& root, const QString& log_path)
    : process_(std::make_unique<QProcess>()) {
  QStringList args{tests_dir() + QStringLiteral("/support/http_server.py"), QStringLiteral("--root"), root};
  if (!log_path.isEmpty()) args << QStringLiteral("--log") << log_path;
  // Only the error output goes to the test's own output; standard output stays piped because the
  // port is read from it.
  process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_->start(QStringLiteral("python3"), args);
  if (!process_->waitForStarted(10000)) throw std::runtime_error("http server did not start");
  // The server's first output line is its port. Output can arrive in pieces, so this waits for a
  // whole line; the 10 seconds apply to each wait, not to the total.
  while (!process_->canReadLine()) {
    if (!process_->waitForReadyRead(10000)) throw std::runtime_error("http server gave no port");
  }
  port_ = QString::fromUtf8(process_->readLine()).trimmed().toInt();
}

LocalHttpServer::~LocalHttpServer() {
  if (process_->state() == QProcess::NotRunning) return;
  // The closed input pipe lets the server end by itself; it is killed only if it still runs after
  // 3 seconds.
  process_->closeWriteChannel();
  if (!process_->waitForFinished(3000)) {
    process_->kill();
    process_->waitForFinished(3000);
  }
}

void LocalHttpServer::stop() {
  process_->kill();
  // Waiting for the exit matters because kill() only requests it, and the port could still answer
  // for a moment.
  process_->waitForFinished(10000);
}

QString LocalHttpServer::url(const QString& path) const {
  // The path is inserted last, so a sequence such as %20 in it is not taken for a placeholder.
  return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
}

QString make_media(const QString& folder, const QString& file_name, const QString& kind, int seconds) {
  const QString cache = binary_dir() + QStringLiteral("/test-media");
  QDir().mkpath(cache);
  const QString ext = QFileInfo(file_name).suffix();
  // The key is kind, length and extension, not the requested name: a 2 second video for a.mp4 and
  // one for b.mp4 both come from video-2.mp4.
  const QString cached = QStringLiteral("%1/%2-%3.%4").arg(cache, kind).arg(seconds).arg(ext);
  if (!QFileInfo::exists(cached)) {
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                     QStringLiteral("-y")};
    if (kind == QStringLiteral("video")) {
      args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
           << QStringLiteral("testsrc=size=640x360:rate=25:duration=%1").arg(seconds);
    }
    args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
         << QStringLiteral("sine=frequency=440:sample_rate=44100:duration=%1").arg(seconds);
    if (kind == QStringLiteral("video")) {
      args << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-preset")
           << QStringLiteral("ultrafast") << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p");
    }
    args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("96k");
    // ffmpeg writes under another name first, so an aborted run does not leave a broken file under
    // the cached name. The extension is repeated at the end because ffmpeg chooses the container
    // by it, as in video-2.mp4.partial.mp4.
    const QString partial = cached + QStringLiteral(".partial.") + ext;
    args << partial;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    // The wait also fails when ffmpeg could not be started, so a missing program ends here too.
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0) {
      throw std::runtime_error("ffmpeg could not make test media: " + ffmpeg.readAllStandardError().toStdString());
    }
    QFile::rename(partial, cached);
  }
  QDir().mkpath(folder);
  const QString target = QDir(folder).filePath(file_name);
  // QFile::copy does not overwrite an existing file, so an older target has to go first.
  QFile::remove(target);
  QFile::copy(cached, target);
  return target;
}

double media_duration(const QString& path) {
  QProcess probe;
  probe.start(QStringLiteral("ffprobe"),
              {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
               QStringLiteral("format=duration"), QStringLiteral("-of"),
               QStringLiteral("default=noprint_wrappers=1:nokey=1"), path});
  if (!probe.waitForFinished(30000) || probe.exitCode() != 0) return -1;
  bool ok = false;
  const double value = QString::fromUtf8(probe.readAllStandardOutput()).trimmed().toDouble(&ok);
  return ok ? value : -1;
}

bool have_program(const QString& name) {
  return !QStandardPaths::findExecutable(name).isEmpty();
}

void write_text(const QString& path, const QString& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write test file");
  file.write(text.toUtf8());
}

QString read_text(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}

}  // namespace velmora::test
