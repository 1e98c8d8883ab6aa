#pragma once

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <optional>

#include "support.h"

namespace velmora::test {

// A private copy of tests/fakes/fake_yt_dlp.py named "yt-dlp" with its own
// scenario, so every test has its own engine path and call log.
class FakeYtDlp {
 public:
  // `unknown_options` are refused like an older engine refuses them.
  explicit FakeYtDlp(const QJsonArray& runs, const std::optional<QString>& help = std::nullopt,
                     const QStringList& unknown_options = {}) {
    QFile::copy(fake_program(QStringLiteral("fake_yt_dlp.py")), path());
    QFile::setPermissions(path(), QFile::permissions(path()) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    QJsonObject scenario{{QStringLiteral("runs"), runs}};
    if (help) scenario.insert(QStringLiteral("help"), *help);
    if (!unknown_options.isEmpty()) {
      scenario.insert(QStringLiteral("unknown_options"), QJsonArray::fromStringList(unknown_options));
    }
    write_text(dir_.file(QStringLiteral("scenario.json")),
               QString::fromUtf8(QJsonDocument(scenario).toJson(QJsonDocument::Compact)));
  }

  QString path() const { return dir_.file(QStringLiteral("yt-dlp")); }
  QString folder() const { return dir_.path(); }

  // Arguments of every download run so far, in order.
  QList<QStringList> calls() const {
    QList<QStringList> result;
    for (const QString& line : read_text(dir_.file(QStringLiteral("calls.jsonl"))).split(u'\n', Qt::SkipEmptyParts)) {
      QStringList args;
      for (const auto& value :
           QJsonDocument::fromJson(line.toUtf8()).object().value(QStringLiteral("args")).toArray()) {
        args << value.toString();
      }
      result << args;
    }
    return result;
  }
  QStringList working_folders() const {
    QStringList result;
    for (const QString& line : read_text(dir_.file(QStringLiteral("calls.jsonl"))).split(u'\n', Qt::SkipEmptyParts)) {
      result << QJsonDocument::fromJson(line.toUtf8()).object().value(QStringLiteral("cwd")).toString();
    }
    return result;
  }
  // How often the engine was asked about its options (started without a source).
  qsizetype option_checks() const {
    return read_text(dir_.file(QStringLiteral("checks.log"))).split(u'\n', Qt::SkipEmptyParts).size();
  }
  qint64 child_pid() const { return read_text(dir_.file(QStringLiteral("child.pid"))).trimmed().toLongLong(); }

 private:
  TempDir dir_;
};

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const QString& value) {
    if (!saved_.contains(QString::fromLatin1(name))) {
      saved_.insert(QString::fromLatin1(name),
                    qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
    }
    qputenv(name, value.toUtf8());
  }
  void unset(const char* name) {
    if (!saved_.contains(QString::fromLatin1(name))) {
      saved_.insert(QString::fromLatin1(name),
                    qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
    }
    qunsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.begin(); it != saved_.end(); ++it) {
      const QByteArray name = it.key().toLatin1();
      if (it.value()) {
        qputenv(name.constData(), *it.value());
      } else {
        qunsetenv(name.constData());
      }
    }
  }

 private:
  QMap<QString, std::optional<QByteArray>> saved_;
};

}  // namespace velmora::test
