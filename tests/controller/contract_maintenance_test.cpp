// Engine install and update through the controller against a local server
// playing the release host; the engines are small programs that answer
// "--version" like the real one.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <future>

#include "../updates/release_fixture.h"
#include "base/process.h"
#include "controller_fixture.h"

namespace velmora {
namespace {

using json = nlohmann::json;
using test::ControllerFixture;
using test::Gate;

// Builds a shell script that prints the given version for "--version" and exits with 2 for
// anything else. The version is part of the text, so two tags give different bytes and different
// checksums, which lets the tests tell by content which engine is on disk. The version must not
// contain a single quote, since it is placed between two.
QByteArray engine_script(const QString& version) {
  return QStringLiteral("#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo '%1'; exit 0; fi\nexit 2\n")
      .arg(version)
      .toUtf8();
}

// Lets the real check, download, verification and swap run against the local site, while download
// jobs go to the scripted engine. A test calls publish() to set the latest release, then drives
// the controller and looks at the file on disk, the recorded window lines and the paths handed to
// the engine factory.
class EngineMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ControllerOptions options = f_.options();
    options.engine_source.api_base = site_.origin() + QStringLiteral("/engine-api");
    // Only the engine folder counts: a distribution's yt-dlp on the search
    // path must not stand in for a missing engine here.
    options.engine_executable = [](const QString& dir) { return QDir(dir).filePath(engine_executable_name()); };
    // Asks the file itself for its version. The fixture's default reports a fixed version for any
    // path, which would hide a missing engine and a completed swap.
    options.engine_version = [](const QString& executable) { return EngineUpdater().installed_version(executable); };
    // Records which executable a job was given, then returns the scripted engine in its place: the
    // installed script cannot download anything. Jobs are started from the scheduler's thread,
    // hence the lock.
    options.engine_factory = [this](const QString& executable, const std::optional<QString>&) {
      {
        std::lock_guard guard(mutex_);
        engines_used_ << executable;
      }
      return std::make_unique<test::ScriptedJobEngine>(f_.engine);
    };
    // Built here and not with f_.make(), which would take a fresh set of default options and lose
    // the changes above.
    f_.controller = std::make_unique<LocalDownloadController>(f_.paths, options);
    f_.controller->attach_window(&f_.window);
  }

  // Puts the engine and its checksum list on the site first, because the release entry needs their
  // URLs. The entry's path is the same for each tag, so a later call makes its tag the latest
  // release.
  void publish(const QString& tag, bool good_checksum = true) {
    const QString asset = engine_release_asset_name();
    const QByteArray engine = engine_script(tag);
    QByteArray digest = QCryptographicHash::hash(engine, QCryptographicHash::Sha256).toHex();
    // Still 64 hex digits, as long as a real SHA-256 value, so the list stays well formed and the
    // comparison itself has to fail.
    if (!good_checksum) digest = QByteArray(64, 'a');
    const QString engine_url = site_.put(QStringLiteral("/dl/%1/%2").arg(tag, asset), engine);
    // One line in the form sha256sum writes: digest, two spaces, file name, newline.
    const QString list_url =
        site_.put(QStringLiteral("/dl/%1/SHA2-256SUMS").arg(tag), digest + QByteArray("  ") + asset.toUtf8() + '\n');
    site_.put_json(
        QStringLiteral("/engine-api/repos/yt-dlp/yt-dlp/releases/latest"),
        json{{"tag_name", tag.toStdString()},
             {"assets",
              json::array({json{{"name", asset.toStdString()}, {"browser_download_url", engine_url.toStdString()}},
                           json{{"name", "SHA2-256SUMS"}, {"browser_download_url", list_url.toStdString()}}})}});
  }

  QString current() const { return f_.paths.engine_executable(); }
  std::optional<QString> installed() const { return EngineUpdater().installed_version(current()); }
  QStringList engines_used() {
    std::lock_guard guard(mutex_);
    return engines_used_;
  }

  ControllerFixture f_;
  test::LocalSite site_;
  std::mutex mutex_;
  QStringList engines_used_;
};

TEST_F(EngineMaintenanceTest, MissingEngineIsInstalledAndUsedByTheNextJob) {
  publish(QStringLiteral("2026.01.10"));
  const EngineUpdateStatus status = f_.controller->engine_update_status();
  EXPECT_EQ(status.installed_version, QString());
  EXPECT_EQ(status.latest_version, QStringLiteral("2026.01.10"));
  EXPECT_GT(f_.controller->settings().last_engine_check_epoch, 0.0);

  // Without an engine the queue does not start a job.
  const QString source = test::youtube(QStringLiteral("EEEEEEEEEEE"));
  // Registered before the first start on purpose: a job started without an engine would then
  // succeed and leave PENDING, which the check below would catch.
  f_.engine.on(source, [](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
    return test::write_media(r, QStringLiteral("done"), QStringLiteral("EEEEEEEEEEE"));
  });
  const qint64 id = f_.add(source);
  f_.controller->start();
  // Idle means that no job is running, not that the queue is empty; the row is still waiting.
  ASSERT_TRUE(f_.controller->wait_until_idle(10));
  EXPECT_EQ(f_.status_of(id), queue_status::PENDING);
  EXPECT_TRUE(f_.window.status_lines().contains(
      QStringLiteral("Download-Engine fehlt. Bitte das angebotene Update installieren.")));

  EXPECT_EQ(f_.controller->install_engine_update(), QStringLiteral("2026.01.10"));
  EXPECT_EQ(installed(), QStringLiteral("2026.01.10"));
  // A first install replaces nothing, so there is no earlier engine to keep.
  EXPECT_FALSE(QFileInfo::exists(f_.paths.previous_engine_executable()));
  EXPECT_TRUE(f_.window.log_lines().contains(QStringLiteral("Engine erfolgreich auf 2026.01.10 aktualisiert.")));

  f_.controller->start();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return f_.status_of(id) == queue_status::COMPLETED; }));
  // A single entry proves that the first start built no engine and that the second used the newly
  // installed path.
  EXPECT_EQ(engines_used(), QStringList{current()});
}

TEST_F(EngineMaintenanceTest, UpdateDuringADownloadWaitsThenInstallsWhenItEnds) {
  publish(QStringLiteral("2026.01.10"));
  f_.controller->install_engine_update();
  const QByteArray first = test::read_bytes(current());

  Gate downloading;
  const QString source = test::youtube(QStringLiteral("FFFFFFFFFFF"));
  f_.engine.on(source, [&](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
    // Keeps the job inside its download call, and so the row at RUNNING, until the test calls
    // release().
    downloading.arrive_and_wait();
    return test::write_media(r, QStringLiteral("long"), QStringLiteral("FFFFFFFFFFF"));
  });
  const qint64 id = f_.add(source);
  f_.controller->start();
  // The update must not begin before the job is in its download, or the swap would find nothing to
  // wait for.
  ASSERT_TRUE(downloading.wait_arrived());

  publish(QStringLiteral("2026.02.20"));
  // Needs its own thread: the call returns after the swap, which waits for the job, and the job
  // waits for the release() further down on this thread.
  auto update = std::async(std::launch::async, [&] { return f_.controller->install_engine_update(); });
  // Downloaded and verified at once; the swap waits for the running job.
  ASSERT_TRUE(ControllerFixture::eventually([&] {
    for (const QString& line : f_.window.status_lines())
      if (line.startsWith(QStringLiteral("Engine-Update auf 2026.02.20 ist geprüft"))) return true;
    return false;
  }));
  // The new engine is verified but not yet in place, so the path still answers with the old
  // version while the job runs.
  EXPECT_TRUE(f_.controller->engine_gate().swap_pending());
  EXPECT_EQ(installed(), QStringLiteral("2026.01.10"));
  EXPECT_EQ(f_.status_of(id), queue_status::RUNNING);

  downloading.release();
  ASSERT_EQ(update.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(update.get(), QStringLiteral("2026.02.20"));
  EXPECT_EQ(installed(), QStringLiteral("2026.02.20"));
  // The replaced engine is kept byte for byte under the previous name.
  EXPECT_EQ(test::read_bytes(f_.paths.previous_engine_executable()), first);
  // Polled, because the row's final status is written on another thread and may come later than
  // the return of the update.
  EXPECT_TRUE(ControllerFixture::eventually([&] { return f_.status_of(id) == queue_status::COMPLETED; }));
}

TEST_F(EngineMaintenanceTest, BadChecksumInstallsNothing) {
  publish(QStringLiteral("2026.01.10"));
  f_.controller->install_engine_update();
  // Taken after a good install, so that the comparison below shows both a lost file and a leftover
  // from the rejected download.
  const QStringList before = QDir(f_.paths.engine_dir()).entryList(QDir::Files);
  const QByteArray engine = test::read_bytes(current());

  publish(QStringLiteral("2026.03.01"), false);
  // Caught by hand because the message is checked too. If the install returns normally, FAIL()
  // ends the test at once.
  try {
    f_.controller->install_engine_update();
    FAIL() << "a bad checksum was installed";
  } catch (const EngineUpdateError& error) {
    EXPECT_EQ(error.message(), QStringLiteral("Prüfsummenfehler: Die neue Engine wurde nicht installiert."));
  }
  EXPECT_EQ(QDir(f_.paths.engine_dir()).entryList(QDir::Files), before);
  EXPECT_EQ(test::read_bytes(current()), engine);
  // The rejected update must not leave a swap announced at the gate.
  EXPECT_FALSE(f_.controller->engine_gate().swap_pending());
}

}  // namespace
}  // namespace velmora
