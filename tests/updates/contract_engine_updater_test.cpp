/*
 * Runs the engine updater end to end against web servers on the loopback interface. The fixture
 * publishes a fake release as a JSON description, an engine file and a checksum list; the updater
 * reads the description, downloads the engine, checks its digest, swaps it in and asks it for its
 * version. Tests then compare the bytes in the engine folder with what was published. Each publish
 * replaces the latest release, so it has to come before the update that should see it. Other tests
 * cover the replacement step alone, answers without a length, redirects, and version queries to
 * real and broken programs.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include "app/paths.h"
#include "base/process.h"
#include "engine/updater.h"
#include "release_fixture.h"

namespace velmora {
namespace {

using json = nlohmann::json;
using test::LocalSite;
using test::sha256_hex;
using test::TempDir;

// A small engine "release": a script that answers --version like the engine.
QByteArray engine_script(const QString& version) {
  // The padding sits in a shell comment after the exit, so it changes the size but not the
  // behaviour. With 300000 filler characters the file is larger than one download block, which the
  // progress tests below depend on.
  return QStringLiteral("#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo '%1'; exit 0; fi\nexit 2\n# %2\n")
      .arg(version, QString(300000, QLatin1Char('#')))
      .toUtf8();
}

class EngineUpdaterTest : public ::testing::Test {
 protected:
  // Only the API base is pointed at the local site. The download links need no override, because
  // the updater takes them from the release JSON that publish() writes.
  EngineReleaseSource source() const {
    EngineReleaseSource source;
    source.api_base = site_.origin() + QStringLiteral("/engine-api");
    return source;
  }

  // Publishes a release whose engine prints `reported` and whose tag is `tag`.
  void publish(const QString& tag, const QByteArray& engine, std::optional<QString> checksum_list = std::nullopt,
               bool with_checksums = true) {
    const QString asset = engine_release_asset_name();
    const QString engine_url = site_.put(QStringLiteral("/engine-dl/") + tag + QStringLiteral("/") + asset, engine);
    // The default list is awkward on purpose: another file's line with a digest of zeros comes
    // first, and the right line has an upper-case digest and the binary marker '*'. An update
    // succeeds with it only if the line is picked by asset name and the digest is compared without
    // regard to case.
    const QString list =
        checksum_list.value_or(QStringLiteral("%1  yt-dlp_x86.exe\n%2 *%3\n")
                                   .arg(QString(64, QLatin1Char('0')), sha256_hex(engine).toUpper(), asset));
    const QString list_url =
        site_.put(QStringLiteral("/engine-dl/") + tag + QStringLiteral("/SHA2-256SUMS"), list.toUtf8());
    json assets =
        json::array({json{{"name", asset.toStdString()}, {"browser_download_url", engine_url.toStdString()}}});
    // Without checksums the list is still stored on the site, but the release does not mention it.
    // The updater must go by the assets in the JSON.
    if (with_checksums) {
      assets.push_back(json{{"name", "SHA2-256SUMS"}, {"browser_download_url", list_url.toStdString()}});
    }
    // The path is the same for every tag, so a second publish overwrites the first one's
    // description, while the engine files stay apart in a folder per tag.
    site_.put_json(QStringLiteral("/engine-api/repos/yt-dlp/yt-dlp/releases/latest"),
                   json{{"tag_name", tag.toStdString()}, {"assets", assets}});
  }

  QString engine_dir() const { return data_.file(QStringLiteral("engine")); }
  QString current() const { return QDir(engine_dir()).filePath(engine_executable_name()); }
  QString previous() const { return QDir(engine_dir()).filePath(previous_engine_executable_name()); }

  // Every file in the engine folder with its SHA-256.
  std::map<QString, QString> engine_folder() const {
    std::map<QString, QString> files;
    // Hidden files are included so that a leftover download with a leading dot also shows up when
    // two snapshots are compared.
    for (const QString& name : QDir(engine_dir()).entryList(QDir::Files | QDir::Hidden)) {
      files[name] = file_sha256(QDir(engine_dir()).filePath(name));
    }
    return files;
  }

  // Turns the outcome into a string the tests can compare: empty when the update went through,
  // otherwise the error's message. An exception that is not an EngineUpdateError, such as a
  // network failure in a different class, is not swallowed here and fails the test.
  QString update_message(const EngineUpdater& updater) {
    try {
      updater.update_engine(engine_dir());
      return QString();
    } catch (const EngineUpdateError& error) {
      return error.message();
    }
  }

  // GoogleTest builds a new fixture for each test, so both the site and the data folder start
  // empty and no release or engine carries over from one test to the next.
  LocalSite site_;
  TempDir data_;
};

// The first update goes through the overload that takes RuntimePaths, the later ones through the
// overload that takes a folder. Both must end up at the same engine file, or the checks on
// current() would fail.
TEST_F(EngineUpdaterTest, InstallsKeepsPreviousAndReportsProgress) {
  const EngineUpdater updater(source());
  const QByteArray first = engine_script(QStringLiteral("2025.01.01"));
  publish(QStringLiteral("2025.01.01"), first);

  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> reports;
  const RuntimePaths paths{data_.path()};
  const EngineRelease release = updater.update_engine(
      paths, [&](std::int64_t received, std::optional<std::int64_t> total) { reports.emplace_back(received, total); });
  EXPECT_EQ(paths.engine_executable(), current());
  // The overload with RuntimePaths must leave the folder for application updates in place too,
  // although this call only installs an engine.
  EXPECT_TRUE(QFileInfo(paths.application_updates()).isDir());
  EXPECT_EQ(release.version, QStringLiteral("2025.01.01"));
  EXPECT_EQ(test::read_bytes(current()), first);
  EXPECT_FALSE(QFileInfo::exists(previous())) << "a first installation has nothing to keep";
  EXPECT_EQ(updater.installed_version(current()), QStringLiteral("2025.01.01"));
  // Two reports are expected: one full block, then the whole file. That holds while the script of
  // a little over 300000 bytes is longer than one block and no longer than two, so a new block
  // size or padding has to respect this range.
  const std::int64_t total = first.size();
  const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> expected = {
      {static_cast<std::int64_t>(ENGINE_DOWNLOAD_BLOCK_BYTES), total}, {total, total}};
  EXPECT_EQ(reports, expected);

  // Two more updates show that just one older engine is kept: after the third, the second is the
  // previous one and the first is gone.
  const QByteArray second = engine_script(QStringLiteral("2025.02.02"));
  publish(QStringLiteral("2025.02.02"), second);
  updater.update_engine(engine_dir());
  const QByteArray third = engine_script(QStringLiteral("2025.03.03"));
  publish(QStringLiteral("2025.03.03"), third);
  updater.update_engine(engine_dir());
  EXPECT_EQ(test::read_bytes(current()), third);
  EXPECT_EQ(test::read_bytes(previous()), second);
  // The exact list also rules out a visible leftover, such as the freshly downloaded file under
  // its temporary name.
  EXPECT_EQ(QDir(engine_dir()).entryList(QDir::Files),
            QStringList({engine_executable_name(), previous_engine_executable_name()}));
}

// A recording may start the engine while an update replaces it: at the moment
// the previous engine is kept, the engine's name still opens the old one.
TEST(EngineReplacement, TheEnginesNameNeverStandsEmptyAndThePreviousIsKept) {
  struct Case {
    const char* name;
    // An empty optional means that the file does not exist before the replacement, which differs
    // from an existing empty file.
    std::optional<QByteArray> current;
    std::optional<QByteArray> previous;
  };
  const std::vector<Case> cases = {
      {"first installation", std::nullopt, std::nullopt},
      {"update", QByteArray("old engine"), std::nullopt},
      {"update over an older previous", QByteArray("old engine"), QByteArray("older engine")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const QString current = dir.file(engine_executable_name());
    const QString previous = dir.file(previous_engine_executable_name());
    const QString fresh = dir.file(new_engine_executable_name());
    if (c.current) test::write_bytes(current, *c.current);
    if (c.previous) test::write_bytes(previous, *c.previous);
    test::write_bytes(fresh, "new engine");

    int kept_calls = 0;
    // The callback runs between keeping the old engine and moving the new one in. It looks at the
    // disk at the one moment when a plain rename of the old engine would have left its name
    // without a file.
    replace_engine_keeping_previous(current, previous, fresh, [&] {
      ++kept_calls;
      EXPECT_EQ(test::read_bytes(current), *c.current) << "the engine's name stood empty or changed too early";
      // In the third case this file held "older engine" before the call, so reading "old engine"
      // here shows that the copy was already replaced when the callback ran.
      EXPECT_EQ(test::read_bytes(previous), *c.current);
    });
    // With no engine to keep, the callback must not run at all; its checks dereference c.current,
    // which is empty in that case.
    EXPECT_EQ(kept_calls, c.current ? 1 : 0);
    EXPECT_EQ(test::read_bytes(current), QByteArray("new engine"));
    // The new file is moved rather than copied, so its temporary name must be gone afterwards.
    EXPECT_FALSE(QFileInfo::exists(fresh));
    if (c.current) {
      EXPECT_EQ(test::read_bytes(previous), *c.current);
    } else {
      EXPECT_FALSE(QFileInfo::exists(previous));
    }
  }
}

TEST_F(EngineUpdaterTest, EngineThatReportsAnotherVersionIsRolledBackByteForByte) {
  const EngineUpdater updater(source());
  // Two good updates come first, so that the folder holds both a current and a previous engine
  // when the bad release arrives.
  publish(QStringLiteral("2025.01.01"), engine_script(QStringLiteral("2025.01.01")));
  updater.update_engine(engine_dir());
  publish(QStringLiteral("2025.02.02"), engine_script(QStringLiteral("2025.02.02")));
  updater.update_engine(engine_dir());
  const auto before = engine_folder();

  const QString rolled_back = QStringLiteral(
      "Die aktualisierte Engine konnte nicht gestartet werden; die vorige Version wurde wiederhergestellt.");
  // The tag says 2025.04.04 but the script answers 2024.99.99. publish() lists the digest of this
  // very script, so the checksum passes and the failure can come only from asking the installed
  // engine for its version.
  publish(QStringLiteral("2025.04.04"), engine_script(QStringLiteral("2024.99.99")));
  EXPECT_EQ(update_message(updater), rolled_back);
  // The digest of the current engine is compared with the snapshot, so a restored file that merely
  // prints the right version would not be enough.
  EXPECT_EQ(engine_folder()[engine_executable_name()], before.at(engine_executable_name()));
  EXPECT_EQ(updater.installed_version(current()), QStringLiteral("2025.02.02"));
  EXPECT_EQ(engine_folder().count(new_engine_executable_name()), 0u);

  // Without a previous engine the new one stays, and the call still fails.
  TempDir fresh;
  const QString lone = QDir(fresh.path()).filePath(QStringLiteral("engine"));
  try {
    // The mismatching release is still the latest one on the site, so this update meets the same
    // engine in a folder that has nothing to go back to. The message is the same as above even
    // though no file could be restored.
    updater.update_engine(lone);
    ADD_FAILURE() << "update accepted";
  } catch (const EngineUpdateError& error) {
    EXPECT_EQ(error.message(), rolled_back);
  }
  EXPECT_EQ(updater.installed_version(QDir(lone).filePath(engine_executable_name())), QStringLiteral("2024.99.99"));
}

TEST_F(EngineUpdaterTest, UnverifiedReleasesLeaveTheEngineFolderUnchanged) {
  const EngineUpdater updater(source());
  publish(QStringLiteral("2025.01.01"), engine_script(QStringLiteral("2025.01.01")));
  updater.update_engine(engine_dir());
  // A snapshot of names and digests, taken after a good install. Comparing whole maps later
  // catches changed, missing and additional files in one step.
  const auto before = engine_folder();
  const QString asset = engine_release_asset_name();
  const QByteArray next = engine_script(QStringLiteral("2025.05.05"));

  struct Case {
    const char* name;
    // Each case publishes its release from the loop, directly before its update. Running them
    // while the table is built would leave only the last release on the site.
    std::function<void()> publish_release;
    QString message;
  };
  // The three cases stop at different points. A digest of other content under the right name fails
  // after the download; the right digest under another file's name must not be accepted for this
  // asset; and a release whose JSON names no list is refused for that reason, although publish()
  // has stored the list on the site.
  const std::vector<Case> cases = {
      {"checksum mismatch",
       [&] { publish(QStringLiteral("2025.05.05"), next, QStringLiteral("%1  %2\n").arg(sha256_hex("other"), asset)); },
       QStringLiteral("Prüfsummenfehler: Die neue Engine wurde nicht installiert.")},
      {"checksum list without the asset's line",
       [&] {
         publish(QStringLiteral("2025.05.05"), next, QStringLiteral("%1  yt-dlp_x86.exe\n").arg(sha256_hex(next)));
       },
       QStringLiteral("Die offizielle Prüfsumme für %1 fehlt.").arg(asset)},
      {"release without checksum list", [&] { publish(QStringLiteral("2025.05.05"), next, std::nullopt, false); },
       QStringLiteral("Das offizielle Release enthält keine Windows-Engine oder Prüfsumme.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish_release();
    EXPECT_EQ(update_message(updater), c.message);
    EXPECT_EQ(engine_folder(), before);
  }

  // Network and HTTP failures reach the caller as such.
  EngineReleaseSource broken = source();
  broken.api_base = site_.origin() + QStringLiteral("/status/503");
  EXPECT_THROW(EngineUpdater(broken).update_engine(engine_dir()), HttpError);
  EXPECT_EQ(engine_folder(), before);
}

TEST_F(EngineUpdaterTest, LatestReleaseReadsTagAndLinks) {
  const QString asset = engine_release_asset_name();
  // This description has no tag_name, so the version falls back to "unbekannt" instead of failing.
  // The links are returned just as they stand in the JSON.
  site_.put_json(
      QStringLiteral("/engine-api/repos/yt-dlp/yt-dlp/releases/latest"),
      json{{"assets", json::array({json{{"name", asset.toStdString()}, {"browser_download_url", "http://a/e"}},
                                   json{{"name", "SHA2-256SUMS"}, {"browser_download_url", "http://a/s"}}})}});
  const EngineRelease release = EngineUpdater(source()).latest_release();
  EXPECT_EQ(release.version, QStringLiteral("unbekannt"));
  EXPECT_EQ(release.download_url, QStringLiteral("http://a/e"));
  EXPECT_EQ(release.checksum_url, QStringLiteral("http://a/s"));

  // An asset that is present by name but has an empty link counts as missing, so the call throws
  // rather than returning a release that cannot be downloaded.
  site_.put_json(
      QStringLiteral("/engine-api/repos/yt-dlp/yt-dlp/releases/latest"),
      json{{"tag_name", "2025.06.30"},
           {"assets", json::array({json{{"name", asset.toStdString()}, {"browser_download_url", ""}},
                                   json{{"name", "SHA2-256SUMS"}, {"browser_download_url", "http://a/s"}}})}});
  EXPECT_THROW(EngineUpdater(source()).latest_release(), EngineUpdateError);
}

// tests/updates/chunked_server.py: answers without a Content-Length.
class ChunkedServer {
 public:
  // Starts the script and returns only once its port is known, so url() can be used right after
  // construction. If it throws, the destructor below does not run, but destroying the QProcess
  // member still ends the child.
  explicit ChunkedServer(const QString& root) {
    // Error output goes straight to the test's own, which leaves standard output to the line with
    // the port.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("python3"),
                   {test::tests_dir() + QStringLiteral("/updates/chunked_server.py"), QStringLiteral("--root"), root});
    if (!process_.waitForStarted(10000)) throw std::runtime_error("chunked server did not start");
    // Data may arrive in parts, so the loop waits until a complete line is there. Reading after
    // the first piece could cut the port number short.
    while (!process_.canReadLine()) {
      if (!process_.waitForReadyRead(10000)) throw std::runtime_error("chunked server gave no port");
    }
    port_ = QString::fromUtf8(process_.readLine()).trimmed().toInt();
  }
  // The child first loses its standard input and gets 3 seconds to end by itself; only then is it
  // killed. The second wait collects the killed process, so that none outlives the test.
  ~ChunkedServer() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(3000)) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }
  // The path follows the port directly and must therefore begin with a slash.
  QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }

 private:
  QProcess process_;
  int port_ = 0;
};

TEST_F(EngineUpdaterTest, AnswerWithoutLengthReportsProgressWithoutTotal) {
  const QByteArray engine = engine_script(QStringLiteral("2025.07.07"));
  TempDir chunked_root;
  test::write_bytes(chunked_root.file(QStringLiteral("engine")), engine);
  ChunkedServer chunked(chunked_root.path());
  const QString list = QStringLiteral("%1  %2\n").arg(sha256_hex(engine), engine_release_asset_name());
  // Only the engine comes from the chunked server. The checksum list and the description stay on
  // the ordinary site, so the missing total below belongs to the engine download alone.
  const QString list_url = site_.put(QStringLiteral("/engine-dl/SHA2-256SUMS"), list.toUtf8());
  site_.put_json(
      QStringLiteral("/engine-api/repos/yt-dlp/yt-dlp/releases/latest"),
      json{
          {"tag_name", "2025.07.07"},
          {"assets", json::array({json{{"name", engine_release_asset_name().toStdString()},
                                       {"browser_download_url", chunked.url("/engine").toStdString()}},
                                  json{{"name", "SHA2-256SUMS"}, {"browser_download_url", list_url.toStdString()}}})}});
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> reports;
  EngineUpdater(source()).update_engine(engine_dir(), [&](std::int64_t received, std::optional<std::int64_t> total) {
    reports.emplace_back(received, total);
  });
  EXPECT_EQ(test::read_bytes(current()), engine);
  const std::int64_t size = engine.size();
  // The received counts are the same as for a download of known size; only the total is absent. It
  // must not be reported as zero or guessed from the bytes so far.
  const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> expected = {
      {static_cast<std::int64_t>(ENGINE_DOWNLOAD_BLOCK_BYTES), std::nullopt}, {size, std::nullopt}};
  EXPECT_EQ(reports, expected);
}

// Release files are redirected to a storage host; the redirect's own page is
// never taken for the file.
TEST_F(EngineUpdaterTest, ReleaseFilesBehindARedirectAreInstalled) {
  const QByteArray engine = engine_script(QStringLiteral("2025.07.08"));
  TempDir storage;
  // The files lie at the storage root, while the release links go through /redirect/. The engine
  // and the checksum list both have to be followed to their target: a redirect page read as the
  // list would hold no digest for the asset, and one saved as the engine would not match it.
  test::write_bytes(storage.file(QStringLiteral("engine")), engine);
  test::write_bytes(storage.file(QStringLiteral("SHA2-256SUMS")),
                    QStringLiteral("%1  %2\n").arg(sha256_hex(engine), engine_release_asset_name()).toUtf8());
  ChunkedServer chunked(storage.path());
  site_.put_json(
      QStringLiteral("/engine-api/repos/yt-dlp/yt-dlp/releases/latest"),
      json{{"tag_name", "2025.07.08"},
           {"assets",
            json::array({json{{"name", engine_release_asset_name().toStdString()},
                              {"browser_download_url", chunked.url("/redirect/engine").toStdString()}},
                         json{{"name", "SHA2-256SUMS"},
                              {"browser_download_url", chunked.url("/redirect/SHA2-256SUMS").toStdString()}}})}});
  EXPECT_EQ(EngineUpdater(source()).update_engine(engine_dir()).version, QStringLiteral("2025.07.08"));
  EXPECT_EQ(test::read_bytes(current()), engine);
}

TEST(EngineInstalledVersion, ReadsTheRealEngineAndRejectsBrokenOnes) {
  // The assertion makes a machine without the program fail visibly instead of skipping the only
  // check against a real engine.
  const QString real = find_on_search_path(QStringLiteral("yt-dlp"));
  ASSERT_FALSE(real.isEmpty()) << "yt-dlp must be installed for contract tests";
  const EngineUpdater updater;
  const auto version = updater.installed_version(real);
  ASSERT_TRUE(version.has_value());
  // The pattern has no end anchor, so a version with something after the date, such as
  // 2025.01.01.5, also passes.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}\\.\\d{2}\\.\\d{2}")).match(*version).hasMatch())
      << version->toStdString();

  TempDir dir;
  struct Case {
    const char* name;
    QString script;
  };
  // A printed version is not enough. The first script prints a good one but exits with 1, and the
  // third exits with 0 but writes to standard error; neither may yield a version.
  const Case cases[] = {
      {"fails", QStringLiteral("#!/bin/sh\necho 2025.01.01\nexit 1\n")},
      {"prints nothing", QStringLiteral("#!/bin/sh\nexit 0\n")},
      {"only on standard error", QStringLiteral("#!/bin/sh\necho 2025.01.01 >&2\n")},
      {"not a program", QStringLiteral("just text\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.file(QString::fromLatin1(c.name));
    test::write_text(path, c.script);
    // The execute bit is set on each file, so "not a program" fails because of its content and not
    // because of missing permission.
    QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(updater.installed_version(path), std::nullopt);
  }
  // A path without a file gives an empty result as well, not an exception, so a caller can ask
  // before anything is installed.
  EXPECT_EQ(updater.installed_version(dir.file(QStringLiteral("missing"))), std::nullopt);
}

}  // namespace
}  // namespace velmora
