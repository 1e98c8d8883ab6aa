#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace velmora {

// The message a later launch sends to the running one.
inline const QByteArray ACTIVATION_MESSAGE = QByteArrayLiteral("ACTIVATE_WINDOW\n");

// The base of the default server name; the user's id is appended (see default_single_instance_name).
inline const QString SINGLE_INSTANCE_BASE_NAME = QStringLiteral("VelmoraWorks.VelmoraDownloader");

// Name of the environment variable that overrides the server name.
inline const char SINGLE_INSTANCE_ENVIRONMENT[] = "FERROWIN_SINGLE_INSTANCE_NAME";

// The default server name for the signed-in user. A machine-wide name would
// let the first user's instance lock every other user out, so the user's id
// (Unix) or name (Windows) is appended.
QString default_single_instance_name();

// Decides whether this process is the one that owns the queue and databases.
// A later launch asks the running one to show its window and then gives up.
class SingleInstanceCoordinator : public QObject {
  Q_OBJECT

 public:
  // Server name: `server_name` when given, else FERROWIN_SINGLE_INSTANCE_NAME
  // when set, else the per-user default.
  explicit SingleInstanceCoordinator(std::optional<QString> server_name = std::nullopt, QObject* parent = nullptr);
  ~SingleInstanceCoordinator() override;

  const QString& server_name() const { return server_name_; }

  // Also holds an exclusive lock on `path` (in the data directory) from a
  // successful acquire_or_activate until close(). The socket alone cannot
  // guard the databases on Linux: a temp cleaner may delete its file, and
  // listening on the name then silently replaces a live instance's socket.
  // A launch that finds the lock taken gives up like a second instance.
  // Call before acquire_or_activate. No effect on Windows, whose pipe names
  // cannot be removed from under a running server.
  void guard_with_lock_file(const QString& path);

  // True only for the primary process. A running instance is sent the
  // activation message (false); otherwise this process takes the name,
  // removing a stale one left by a crash (true). False also when the name
  // cannot be taken at all.
  bool acquire_or_activate();

  bool is_primary() const { return primary_; }

  // Releases the server name and the lock file.
  void close();

 Q_SIGNALS:
  // Another launch asked for the window.
  void activation_requested();

 private:
  void accept_connections();
  void read_message(QLocalSocket* socket);

  bool take_instance_lock();
  void release_instance_lock();

  QString server_name_;
  QLocalServer* server_ = nullptr;
  bool primary_ = false;
  QString lock_path_;
  int lock_fd_ = -1;
};

}  // namespace velmora
