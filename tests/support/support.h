#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace velmora::test {

// The repository's root and tests/ folder, and the build folder.
QString source_dir();
QString tests_dir();
QString binary_dir();
// Path of a fake program in tests/fakes/.
QString fake_program(const QString& name);

// Polls until `done` holds, for at most `timeout_ms` of real time. The limit
// only bounds a failing test: the wait ends as soon as the condition holds, so
// it is generous enough for a loaded machine.
bool eventually(const std::function<bool()>& done, int timeout_ms = 30000);

// The message of the InvalidArgument that `call` throws; empty when it throws none.
QString invalid_message(const std::function<void()>& call);

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  QString path() const { return dir_.path(); }
  QString file(const QString& name) const { return dir_.filePath(name); }

 private:
  QTemporaryDir dir_;
};

// tests/support/http_server.py on 127.0.0.1 serving `root`.
class LocalHttpServer {
 public:
  explicit LocalHttpServer(const QString& root, const QString& log_path = QString());
  ~LocalHttpServer();
  int port() const { return port_; }
  QString url(const QString& path) const;  // path starts with "/"
  // Ends the server at once: its port refuses every connection from now on,
  // as a network outage looks to a client.
  void stop();

 private:
  std::unique_ptr<QProcess> process_;
  int port_ = 0;
};

// Small media made once per build with ffmpeg (lavfi testsrc/sine) into a
// cache folder and copied to `folder` under `file_name`. `kind` is "video"
// (H.264 + AAC in MP4) or "audio" (AAC in M4A).
QString make_media(const QString& folder, const QString& file_name, const QString& kind, int seconds = 2);

// Duration in seconds read by ffprobe; negative when unreadable.
double media_duration(const QString& path);

// Whether a program is on the search path.
bool have_program(const QString& name);

// Writes a text file (UTF-8); creates parents.
void write_text(const QString& path, const QString& text);
QString read_text(const QString& path);

}  // namespace velmora::test
