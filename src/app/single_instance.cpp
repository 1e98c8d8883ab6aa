#include "app/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QRegularExpression>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace velmora {

QString default_single_instance_name() {
#ifdef _WIN32
  QString user = qEnvironmentVariable("USERNAME");
#else
  QString user = QString::number(::getuid());
#endif
  // Pipe and socket names must not carry separators; keep a plain token.
  user.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
  if (user.isEmpty()) return SINGLE_INSTANCE_BASE_NAME;
  return SINGLE_INSTANCE_BASE_NAME + QLatin1Char('.') + user;
}

namespace {

QString resolve_name(const std::optional<QString>& given) {
  if (given) return *given;
  // An empty value (a launcher exporting the variable unset) counts as unset:
  // an empty name is no name to listen on.
  const QString configured = qEnvironmentVariable(SINGLE_INSTANCE_ENVIRONMENT);
  if (!configured.trimmed().isEmpty()) return configured;
  return default_single_instance_name();
}

// A lock file name made from any server name (which may hold separators).
QString file_token(QString text) {
  return text.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
}

}  // namespace

SingleInstanceCoordinator::SingleInstanceCoordinator(std::optional<QString> server_name, QObject* parent)
    : QObject(parent), server_name_(resolve_name(server_name)) {}

SingleInstanceCoordinator::~SingleInstanceCoordinator() {
  close();
}

bool SingleInstanceCoordinator::acquire_or_activate() {
  if (primary_) return true;

  // Two launches at the same moment (a double click, autostart racing the
  // user) would both find no server and both listen: Qt binds the socket
  // beside the name and renames it over an existing one, so the second listen
  // never fails and two processes would own the queue. The look-up and the
  // listen therefore run under one lock file per name; a launch that cannot
  // get it in time goes on unguarded rather than never starting.
  QLockFile guard(QDir(QDir::tempPath()).filePath(file_token(server_name_) + QStringLiteral(".lock")));
  guard.tryLock(5000);

  {
    QLocalSocket socket;
    socket.connectToServer(server_name_);
    if (socket.waitForConnected(750)) {
      socket.write(ACTIVATION_MESSAGE);
      socket.flush();
      socket.waitForBytesWritten(250);
      socket.disconnectFromServer();
      if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(250);
      return false;
    }
    socket.abort();
  }

  // Nobody answered, but an instance whose socket file was removed still owns
  // the data directory: give up like a second launch. Its lock is ours only
  // if it is gone.
  if (!take_instance_lock()) return false;

  auto* server = new QLocalServer(this);
  // Only the signed-in user may ask this instance for anything.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(server_name_)) {
    // A crashed process can leave its name behind; clear it and try once more.
    QLocalServer::removeServer(server_name_);
    if (!server->listen(server_name_)) {
      delete server;
      release_instance_lock();
      return false;
    }
  }
  connect(server, &QLocalServer::newConnection, this, &SingleInstanceCoordinator::accept_connections);
  server_ = server;
  primary_ = true;
  return true;
}

void SingleInstanceCoordinator::accept_connections() {
  if (!server_) return;
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_message(socket); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (socket->bytesAvailable() > 0) read_message(socket);
  }
}

void SingleInstanceCoordinator::read_message(QLocalSocket* socket) {
  const QByteArray data = socket->readAll();
  if (data.contains(ACTIVATION_MESSAGE)) Q_EMIT activation_requested();
  socket->disconnectFromServer();
}

void SingleInstanceCoordinator::guard_with_lock_file(const QString& path) {
  lock_path_ = path;
}

bool SingleInstanceCoordinator::take_instance_lock() {
#ifndef _WIN32
  if (lock_path_.isEmpty() || lock_fd_ >= 0) return true;
  QDir().mkpath(QFileInfo(lock_path_).absolutePath());
  // Close-on-exec: a child (the engine) must not inherit the lock and keep
  // every later launch out after we are gone.
  const int fd = ::open(QFile::encodeName(lock_path_).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A data directory we cannot write stops start-up soon anyway, with a
    // clearer error than a silent exit here.
    qWarning("velmora: instance lock %s unavailable: %s", qUtf8Printable(lock_path_), std::strerror(errno));
    return true;
  }
  // The kernel drops the lock when the process dies however it dies, so a
  // crash never leaves a stale lock behind.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  lock_fd_ = fd;
#endif
  return true;
}

void SingleInstanceCoordinator::release_instance_lock() {
#ifndef _WIN32
  if (lock_fd_ < 0) return;
  ::flock(lock_fd_, LOCK_UN);
  ::close(lock_fd_);
  lock_fd_ = -1;
#endif
}

void SingleInstanceCoordinator::close() {
  if (server_) {
    server_->close();
    delete server_;
    server_ = nullptr;
  }
  if (primary_) QLocalServer::removeServer(server_name_);
  primary_ = false;
  release_instance_lock();
}

}  // namespace velmora
