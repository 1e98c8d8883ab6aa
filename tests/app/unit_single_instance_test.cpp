#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QUuid>
#include <atomic>
#include <memory>

#include "app/single_instance.h"
#include "support.h"

namespace velmora {
namespace {

QString unique_name() {
  return QStringLiteral("velmora-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void pump(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(SingleInstance, ServerNameChoice) {
  const QByteArray saved = qgetenv(SINGLE_INSTANCE_ENVIRONMENT);
  const QString per_user = SINGLE_INSTANCE_BASE_NAME + QStringLiteral(".") + QString::number(::getuid());
  struct Case {
    std::optional<QString> argument;
    std::optional<QByteArray> environment;
    QString expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, per_user},
      {std::nullopt, QByteArray("custom.name"), QStringLiteral("custom.name")},
      {QStringLiteral("given"), QByteArray("custom.name"), QStringLiteral("given")},
      {QStringLiteral("given"), std::nullopt, QStringLiteral("given")},
      {std::nullopt, QByteArray(""), per_user},  // set but empty counts as unset
      {std::nullopt, QByteArray("  "), per_user},
  };
  for (const auto& c : cases) {
    if (c.environment)
      qputenv(SINGLE_INSTANCE_ENVIRONMENT, *c.environment);
    else
      qunsetenv(SINGLE_INSTANCE_ENVIRONMENT);
    EXPECT_EQ(SingleInstanceCoordinator(c.argument).server_name(), c.expected);
  }
  if (saved.isNull())
    qunsetenv(SINGLE_INSTANCE_ENVIRONMENT);
  else
    qputenv(SINGLE_INSTANCE_ENVIRONMENT, saved);
  EXPECT_EQ(default_single_instance_name(), per_user);
}

TEST(SingleInstance, SecondLaunchActivatesTheFirstOnce) {
  const QString name = unique_name();
  SingleInstanceCoordinator first(name);
  ASSERT_TRUE(first.acquire_or_activate());
  EXPECT_TRUE(first.acquire_or_activate());  // already primary: no second server
  QSignalSpy activations(&first, &SingleInstanceCoordinator::activation_requested);

  SingleInstanceCoordinator second(name);
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(second.acquire_or_activate());
  EXPECT_LT(timer.elapsed(), 1000);
  EXPECT_FALSE(second.is_primary());

  EXPECT_TRUE(activations.wait(30000));
  pump(200);
  EXPECT_EQ(activations.count(), 1);
  EXPECT_TRUE(first.is_primary());
}

// Two launches that look for a running instance at the same moment: exactly
// one may become primary, the other must reach it.
TEST(SingleInstance, SimultaneousLaunchesGiveOnePrimary) {
  for (int round = 0; round < 20; ++round) {
    const QString name = unique_name();
    std::atomic<int> arrived{0};
    const auto meet = [&arrived](int count) {
      ++arrived;
      while (arrived.load() < count) QThread::yieldCurrentThread();
    };
    bool primary[2] = {false, false};
    std::unique_ptr<QThread> launches[2];
    for (int i = 0; i < 2; ++i) {
      launches[i].reset(QThread::create([&, i] {
        SingleInstanceCoordinator coordinator(name);
        meet(2);
        primary[i] = coordinator.acquire_or_activate();
        meet(4);  // nobody releases the name before both have decided
      }));
      launches[i]->start();
    }
    for (auto& launch : launches) ASSERT_TRUE(launch->wait(30'000));
    EXPECT_NE(primary[0], primary[1]) << "round " << round;
  }
}

TEST(SingleInstance, OtherMessagesAreIgnoredAndDisconnected) {
  const QString name = unique_name();
  SingleInstanceCoordinator primary(name);
  ASSERT_TRUE(primary.acquire_or_activate());
  QSignalSpy activations(&primary, &SingleInstanceCoordinator::activation_requested);

  for (const QByteArray& message :
       {QByteArray("HELLO\n"), QByteArray("ACTIVATE_WINDOW"), QByteArray("activate_window\n")}) {
    QLocalSocket socket;
    socket.connectToServer(name);
    ASSERT_TRUE(socket.waitForConnected(30000));
    socket.write(message);
    socket.flush();
    QElapsedTimer timer;
    timer.start();
    while (socket.state() != QLocalSocket::UnconnectedState && timer.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      socket.waitForDisconnected(10);
    }
    EXPECT_EQ(socket.state(), QLocalSocket::UnconnectedState) << message.constData();
  }
  EXPECT_EQ(activations.count(), 0);
}

TEST(SingleInstance, StaleNameIsRemovedAndDifferentNamesCoexist) {
  // A crashed process leaves its socket file behind.
  const QString stale = unique_name();
  test::write_text(QDir(QDir::tempPath()).filePath(stale), QString());
  SingleInstanceCoordinator after_crash(stale);
  EXPECT_TRUE(after_crash.acquire_or_activate());

  SingleInstanceCoordinator other(unique_name());
  EXPECT_TRUE(other.acquire_or_activate());
  EXPECT_TRUE(after_crash.is_primary());
}

// The socket file lives in the temp folder, where a cleaner may delete it while
// the first instance runs; listening again would then silently take the name
// over. The lock in the data directory still tells the next launch to give up.
TEST(SingleInstance, DataDirectoryLockOutlivesALostSocketFile) {
  test::TempDir data;
  const QString lock = data.file(QStringLiteral("data/instance.lock"));
  const QString name = unique_name();
  SingleInstanceCoordinator first(name);
  first.guard_with_lock_file(lock);
  ASSERT_TRUE(first.acquire_or_activate());
  EXPECT_TRUE(QFile::exists(lock));

  ASSERT_TRUE(QFile::remove(QDir(QDir::tempPath()).filePath(name)));  // the temp cleaner
  for (const QString& later_name : {name, unique_name()}) {
    SingleInstanceCoordinator later(later_name);
    later.guard_with_lock_file(lock);
    EXPECT_FALSE(later.acquire_or_activate()) << later_name.toStdString();
    EXPECT_FALSE(later.is_primary());
  }
  EXPECT_TRUE(first.is_primary());

  // Released with the name: the next launch may own the data directory.
  first.close();
  SingleInstanceCoordinator next(name);
  next.guard_with_lock_file(lock);
  EXPECT_TRUE(next.acquire_or_activate());
}

// A child the primary starts after taking the lock must not carry it: the lock
// would then outlive the application in an orphaned or slow child.
TEST(SingleInstance, ChildrenDoNotInheritTheLock) {
  test::TempDir data;
  const QString lock = data.file(QStringLiteral("instance.lock"));
  SingleInstanceCoordinator primary(unique_name());
  primary.guard_with_lock_file(lock);
  ASSERT_TRUE(primary.acquire_or_activate());
  QProcess child;
  child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ls -l /proc/$$/fd")});
  ASSERT_TRUE(child.waitForFinished(30000));
  EXPECT_FALSE(QString::fromUtf8(child.readAllStandardOutput()).contains(lock));
}

TEST(SingleInstance, CloseReleasesTheName) {
  const QString name = unique_name();
  SingleInstanceCoordinator first(name);
  ASSERT_TRUE(first.acquire_or_activate());
  first.close();
  EXPECT_FALSE(first.is_primary());

  SingleInstanceCoordinator next(name);
  EXPECT_TRUE(next.acquire_or_activate());
}

}  // namespace
}  // namespace velmora
