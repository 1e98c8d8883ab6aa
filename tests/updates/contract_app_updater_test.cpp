/*
 * Runs the application updater against a local web site that plays the GitHub release API and the
 * download host. A Draft describes one release; publish signs its manifest and puts the manifest,
 * signature, package and release answer on the site. The tests then look the release up, download
 * a package and prepare the hand-off, checking either the exact refusal message or the files
 * produced. A test changes its draft before calling publish, because the site serves only what was
 * published last. The key file written in SetUp decides which signatures are accepted.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QUrl>

#include "release_fixture.h"
#include "updates/app_updater.h"

namespace velmora {
namespace {

using json = nlohmann::json;
using test::LocalSite;
using test::sha256_hex;
using test::SigningKey;
using test::TempDir;

const QString REPOSITORY = QStringLiteral("Velmora/Ferrowin-test");
// Holds the repository name and the /api prefix used by channel(); all three must agree or the
// lookup finds nothing.
const QString RELEASE_PATH = QStringLiteral("/api/repos/Velmora/Ferrowin-test/releases/latest");

// One release as a maker would publish it; tests change parts of it.
struct Draft {
  // The tag carries a leading v while the manifest says 0.5.8; the updater has to treat both as
  // the same version.
  QString tag = QStringLiteral("v0.5.8");
  QString package_name = QStringLiteral("Ferrowin-0.5.8-win64.zip");
  // At 1572864 bytes the package is larger than one download chunk, which the progress check in
  // the good-release test relies on.
  QByteArray package = test::sample_bytes(1536 * 1024, 1);
  json manifest;
  std::optional<QByteArray> manifest_bytes;               // signed instead of manifest.dump()
  std::function<void(QByteArray&)> tamper_after_signing;  // changes the served manifest
  // Not owned; the key must live until publish has signed with it.
  const SigningKey* signer = nullptr;                     // default: the trusted key
  // Served in place of the real Base64 signature.
  std::optional<QByteArray> signature_text;
  bool with_signature = true;
  // Served instead of package, while the manifest keeps the digest and size of package. This is
  // how a download that differs from the signed data is made.
  std::optional<QByteArray> served_package;
  // Changes only the size in the release answer, not the signed one.
  std::optional<std::int64_t> published_size;
  QString package_url;  // default: the local download origin
  // Listed ahead of the manifest, signature and package. publish lists these entries but does not
  // serve their bytes, so a test must put the files on the site itself.
  json extra_release_assets = json::array();
};

// Gives each test its own keys, folders and site, plus a draft that passes every check until a
// test changes it.
class ReleaseChannelTest : public ::testing::Test {
 protected:
  // The manifest is computed once, from the draft as it is now. A test that later changes the
  // package or its name must change the manifest entry as well, unless the mismatch is what it
  // wants to test.
  void SetUp() override {
    test::write_bytes(key_file(), trusted_.public_pem());
    draft_.manifest = default_manifest(draft_);
  }

  QString key_file() const { return keys_.file(QStringLiteral("update-signing-public.pem")); }

  static json default_manifest(const Draft& draft) {
    return json{{"product", "Ferrowin"},
                {"version", "0.5.8"},
                {"channel", "stable"},
                {"public_release", true},
                {"assets", json::array({json{{"name", draft.package_name.toStdString()},
                                             {"sha256", sha256_hex(draft.package).toStdString()},
                                             {"size", draft.package.size()}}})}};
  }

  // The API and the downloads share one origin here, so a package address counts as foreign as
  // soon as its scheme, host or port differs from the site.
  ReleaseChannel channel() const {
    return ReleaseChannel{site_.origin() + QStringLiteral("/api"), site_.origin(), key_file()};
  }

  void publish(const Draft& draft) {
    QByteArray manifest = draft.manifest_bytes.value_or(QByteArray::fromStdString(draft.manifest.dump()));
    // Signing comes before tampering, so the signature belongs to the untouched bytes and the
    // served manifest no longer matches it. Swapping the two steps would produce a correctly
    // signed release.
    const QByteArray signature = (draft.signer ? draft.signer : &trusted_)->sign(manifest);
    if (draft.tamper_after_signing) draft.tamper_after_signing(manifest);
    json assets = draft.extra_release_assets;
    // Serves the bytes under /dl/ and lists them in the release answer. The size and address are
    // passed separately so that the listing can disagree with what is served; an empty address
    // means the one just served.
    auto add = [&](const QString& name, const QByteArray& bytes, std::int64_t size, const QString& url) {
      const QString served = site_.put(QStringLiteral("/dl/") + name, bytes);
      assets.push_back(json{{"name", name.toStdString()},
                            {"browser_download_url", (url.isEmpty() ? served : url).toStdString()},
                            {"size", size}});
    };
    add(RELEASE_MANIFEST_NAME, manifest, manifest.size(), {});
    if (draft.with_signature) {
      // The line break at the end is deliberate: the updater has to accept a signature file that
      // ends in one.
      const QByteArray text = draft.signature_text.value_or(signature.toBase64() + "\n");
      add(RELEASE_SIGNATURE_NAME, text, text.size(), {});
    }
    add(draft.package_name, draft.served_package.value_or(draft.package),
        draft.published_size.value_or(draft.package.size()), draft.package_url);
    // Written last, once all assets are collected. Publishing again answers under the same path,
    // which lets one test go through many drafts.
    site_.put_json(RELEASE_PATH, json{{"tag_name", draft.tag.toStdString()},
                                      {"html_url", "https://github.com/Velmora/Ferrowin-test/releases/tag/v0.5.8"},
                                      {"body", "Notes"},
                                      {"prerelease", false},
                                      {"assets", assets}});
  }

  // Looks up, downloads and prepares the hand-off as the application does;
  // gives the refusal message, or empty when everything passed.
  QString run_update(const QString& install_directory) {
    // Only ApplicationUpdateError counts as a refusal. Another exception leaves this function and
    // fails the test, so a parser error that escapes the updater is noticed.
    try {
      const ApplicationRelease release = latest_application_release(REPOSITORY, channel());
      // Each version gets its own subfolder below updates_, which the rejection test searches for
      // leftovers.
      const auto downloaded =
          download_application_update(release, updates_.file(release.version), PACKAGE_KIND_PORTABLE);
      prepare_application_update(downloaded, 1, install_directory);
      return QString();
    } catch (const ApplicationUpdateError& error) {
      return error.message();
    }
  }

  // Searches all subfolders and includes hidden files, so partial downloads are found too. Empty
  // folders do not count.
  QStringList files_below(const QString& folder) const {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    return files;
  }

  SigningKey trusted_;
  // Its public half is never written to the key file, so its signatures must be refused.
  SigningKey stranger_;
  TempDir keys_;
  TempDir updates_;
  LocalSite site_;
  Draft draft_;
};

// Each case changes a fresh copy of the good draft and expects one exact message, which shows that
// the intended check refused it and not an earlier one. Afterwards neither the update folder nor
// the install folder may hold a file.
TEST_F(ReleaseChannelTest, AttackCorpusIsRejectedBeforeAnythingIsWritten) {
  // Used for the length messages: a package one byte short must report 1572863 of 1572864 bytes.
  const std::int64_t size = draft_.package.size();
  struct Case {
    const char* name;
    std::function<void(Draft&)> change;
    QString message;
  };
  const QString bad_signature = QStringLiteral("Die kryptografische Signatur des Update-Manifests ist ungültig.");
  const QString bad_entry = QStringLiteral("Das signierte Manifest enthält eine ungültige Paketangabe.");
  const QString origin = site_.origin();
  // Reusing the real port means the foreign addresses differ from the origin in one respect only.
  // The address with user info even begins with the text of the origin, yet its host is localhost,
  // so comparing prefixes would not be enough.
  const int port = QUrl(origin).port();
  // The inner function captures the address by value, because it is called long after this call
  // has returned.
  auto elsewhere = [](const QString& url) { return [url](Draft& d) { d.package_url = url; }; };
  // The flipped byte at index 20 is the F that starts the package name, since the JSON library
  // writes keys in alphabetical order and assets comes first. F becomes G, the manifest stays
  // readable JSON, and only the signature can reveal the change. Manifests that cannot be parsed
  // get the signature message too, even though they are correctly signed; a readable manifest of
  // the wrong shape has its own message.
  const std::vector<Case> cases = {
      {"flipped manifest byte",
       [](Draft& d) { d.tamper_after_signing = [](QByteArray& m) { m[20] = static_cast<char>(m[20] ^ 0x01); }; },
       bad_signature},
      {"signature by another key", [&](Draft& d) { d.signer = &stranger_; }, bad_signature},
      {"signature not base64", [](Draft& d) { d.signature_text = QByteArray("not*base64!"); }, bad_signature},
      {"signature too short", [](Draft& d) { d.signature_text = QByteArray(63, 'x').toBase64(); }, bad_signature},
      {"manifest of 1 MiB + 1 byte",
       [](Draft& d) {
         QByteArray bytes = QByteArray::fromStdString(d.manifest.dump());
         // JSON allows blanks at the end, so the padded manifest is still valid and correctly
         // signed; its length alone is wrong.
         d.manifest_bytes = bytes + QByteArray(MAX_MANIFEST_BYTES + 1 - bytes.size(), ' ');
       },
       QStringLiteral("Das Update-Manifest ist unerwartet groß.")},
      {"signed manifest that is no object", [](Draft& d) { d.manifest_bytes = QByteArray("[1, 2]"); },
       QStringLiteral("Das signierte Update-Manifest ist ungültig.")},
      {"signed manifest that is no JSON", [](Draft& d) { d.manifest_bytes = QByteArray("{\"product\": "); },
       bad_signature},
      {"signed manifest nested 100000 levels deep",
       [](Draft& d) { d.manifest_bytes = "{\"product\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}"; },
       bad_signature},
      {"signed manifest with bad UTF-8",
       [](Draft& d) { d.manifest_bytes = QByteArray("{\"product\": \"Ferr\xC3owin\"}"); }, bad_signature},
      {"older version",
       [](Draft& d) {
         // Tag and manifest change together. With only one changed, the mismatch between release
         // and manifest would be reported instead of the downgrade.
         d.tag = QStringLiteral("v0.5.7.6");
         d.manifest["version"] = "0.5.7.6";
       },
       QStringLiteral("Version 0.5.7.6 ist nicht neuer als die installierte Version 0.5.7.7. Das Update wurde zum "
                      "Schutz vor einem Downgrade blockiert.")},
      {"same version",
       [](Draft& d) {
         // The tag has no prefix and the manifest has a capital V, yet both mean 0.5.7.7. An equal
         // version is refused just like an older one.
         d.tag = QStringLiteral("0.5.7.7");
         d.manifest["version"] = "V0.5.7.7";
       },
       QStringLiteral("Version 0.5.7.7 ist nicht neuer als die installierte Version 0.5.7.7. Das Update wurde zum "
                      "Schutz vor einem Downgrade blockiert.")},
      {"manifest for another version", [](Draft& d) { d.manifest["version"] = "0.5.9"; },
       QStringLiteral("Das signierte Update-Manifest passt nicht zum veröffentlichten Release.")},
      {"manifest for another product", [](Draft& d) { d.manifest["product"] = "Ferrowin Pro"; },
       QStringLiteral("Das signierte Update-Manifest passt nicht zum veröffentlichten Release.")},
      {"public_release as text", [](Draft& d) { d.manifest["public_release"] = "true"; },
       QStringLiteral("Das signierte Manifest ist nicht für öffentliche Updates freigegeben.")},
      {"internal channel", [](Draft& d) { d.manifest["channel"] = "nightly"; },
       QStringLiteral("Das signierte Manifest ist nicht für öffentliche Updates freigegeben.")},
      {"asset list not an array", [](Draft& d) { d.manifest["assets"] = json::object(); },
       QStringLiteral("Das signierte Manifest enthält keine gültige Dateiliste.")},
      {"digest of 63 digits", [](Draft& d) { d.manifest["assets"][0]["sha256"] = std::string(63, 'a'); }, bad_entry},
      {"size zero", [](Draft& d) { d.manifest["assets"][0]["size"] = 0; }, bad_entry},
      {"size as text", [](Draft& d) { d.manifest["assets"][0]["size"] = std::to_string(d.package.size()); }, bad_entry},
      {"published size differs from signed size", [](Draft& d) { d.published_size = d.package.size() + 1; },
       QStringLiteral("Die veröffentlichte Größe von Ferrowin-0.5.8-win64.zip ist nicht signiert.")},
      {"package one byte short", [](Draft& d) { d.served_package = d.package.chopped(1); },
       QStringLiteral("Unvollständiger Download: %1 von %2 Bytes.").arg(size - 1).arg(size)},
      {"package one byte long", [](Draft& d) { d.served_package = d.package + "x"; },
       QStringLiteral("Unvollständiger Download: %1 von %2 Bytes.").arg(size + 1).arg(size)},
      {"package with another digest", [](Draft& d) { d.served_package = test::sample_bytes(d.package.size(), 2); },
       QStringLiteral("Die SHA-256-Prüfsumme stimmt nicht. Das Update wurde verworfen.")},
      {"asset on another host", elsewhere(QStringLiteral("http://localhost:%1/dl/Ferrowin-0.5.8-win64.zip").arg(port)),
       bad_entry},
      {"asset behind user info",
       elsewhere(QStringLiteral("http://127.0.0.1:%1@localhost:%1/dl/Ferrowin-0.5.8-win64.zip").arg(port)), bad_entry},
      {"asset on another port", elsewhere(QStringLiteral("http://127.0.0.1:1/dl/Ferrowin-0.5.8-win64.zip")), bad_entry},
      {"asset over another scheme", elsewhere(QStringLiteral("ftp://127.0.0.1:%1/dl/x.zip").arg(port)), bad_entry},
      {"missing signature file", [](Draft& d) { d.with_signature = false; },
       QStringLiteral("Das Release besitzt kein signiertes Ferrowin-Update-Manifest.")},
      {"only a text file signed",
       [](Draft& d) {
         // The manifest was built in SetUp with the old name, so both places need the new one. The
         // entry is then valid and signed but is no Windows package.
         d.package_name = QStringLiteral("notes.txt");
         d.manifest["assets"][0]["name"] = "notes.txt";
       },
       QStringLiteral("Das signierte Manifest enthält kein passendes Windows-Paket.")},
      {"release without a version", [](Draft& d) { d.tag = QStringLiteral(" v "); },
       QStringLiteral("Das GitHub-Release enthält keine Versionsnummer.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy keeps the changes of one case out of the next.
    Draft draft = draft_;
    c.change(draft);
    publish(draft);
    TempDir install;
    EXPECT_EQ(run_update(install.path()), c.message);
    // This matters most for the wrong length and wrong digest, which show up only once data has
    // arrived: the partial file must be gone. updates_ is shared by all cases, so a leftover also
    // fails the cases after it.
    EXPECT_EQ(files_below(updates_.path()), QStringList());
    EXPECT_EQ(files_below(install.path()), QStringList());
  }
}

// Collects the harmless variations a real release may have and follows it through lookup, download
// of both package kinds and hand-off.
TEST_F(ReleaseChannelTest, GoodReleaseDownloadsVerifiedPackageAndWritesHandoff) {
  Draft draft = draft_;
  // Upper-case digest, a text file beside the packages and a setup executable.
  const QByteArray setup = test::sample_bytes(4000, 3);
  site_.put(QStringLiteral("/dl/Ferrowin-Setup.exe"), setup);
  // The blanks around the name are intended. The updater has to trim them to match this asset with
  // its entry in the manifest.
  draft.extra_release_assets.push_back(json{{"name", " Ferrowin-Setup.exe "},
                                            {"browser_download_url", site_.url("/dl/Ferrowin-Setup.exe").toStdString()},
                                            {"size", setup.size()}});
  site_.put(QStringLiteral("/dl/README.txt"), "read me");
  draft.extra_release_assets.push_back(
      json{{"name", "README.txt"}, {"browser_download_url", site_.url("/dl/README.txt").toStdString()}, {"size", 7}});
  draft.manifest["assets"][0]["sha256"] = sha256_hex(draft.package).toUpper().toStdString();
  // The digest is made up. It does no harm because a text file is left out of the result before
  // anything is downloaded.
  draft.manifest["assets"].push_back(json{{"name", "README.txt"}, {"sha256", std::string(64, 'b')}, {"size", 7}});
  draft.manifest["assets"].push_back(
      json{{"name", "Ferrowin-Setup.exe"}, {"sha256", sha256_hex(setup).toStdString()}, {"size", setup.size()}});
  // An unknown key in the manifest must not lead to a refusal.
  draft.manifest["ignored"] = "key";
  // A byte-order mark in front of the signed manifest is accepted.
  draft.manifest_bytes = QByteArray("\xEF\xBB\xBF") + QByteArray::fromStdString(draft.manifest.dump());
  publish(draft);

  const ApplicationRelease release = latest_application_release(REPOSITORY, channel());
  EXPECT_EQ(release.version, QStringLiteral("0.5.8"));
  EXPECT_EQ(release.notes, QStringLiteral("Notes"));
  // Three files are in the manifest but only two are packages. ASSERT stops here on a wrong count,
  // since the lines below index the list.
  ASSERT_EQ(release.assets.size(), 2u);
  // The package comes first although publish lists the setup file ahead of it; the result agrees
  // with the order in the manifest.
  EXPECT_EQ(release.assets[0].name, draft.package_name);
  // The manifest held the digest in upper case; the result has it in lower case with a prefix.
  EXPECT_EQ(release.assets[0].digest, QStringLiteral("sha256:") + sha256_hex(draft.package));
  EXPECT_EQ(release.assets[0].package_kind, PACKAGE_KIND_PORTABLE);
  EXPECT_EQ(release.assets[1].name, QStringLiteral("Ferrowin-Setup.exe"));
  EXPECT_EQ(release.assets[1].package_kind, PACKAGE_KIND_INSTALLER);

  const QString folder = updates_.file(QStringLiteral("0.5.8"));
  // Stands for an interrupted earlier download. Its content must not end up in the new file.
  test::write_bytes(QDir(folder).filePath(draft.package_name + QStringLiteral(".part")), "leftover");
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  const auto downloaded = download_application_update(
      release, folder, PACKAGE_KIND_PORTABLE,
      [&](std::int64_t received, std::int64_t expected) { reports.emplace_back(received, expected); });
  EXPECT_EQ(test::read_bytes(downloaded.path), draft.package);
  // The partial file has become the final one. This check must run before the installer is
  // downloaded into the same folder.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{draft.package_name});
  // Progress is reported after each chunk with the bytes received so far. The package needs
  // exactly two chunks, so changing its size or DOWNLOAD_CHUNK_BYTES can change this list.
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected_reports = {
      {DOWNLOAD_CHUNK_BYTES, draft.package.size()}, {draft.package.size(), draft.package.size()}};
  EXPECT_EQ(reports, expected_reports);

  const auto installer = download_application_update(release, folder, PACKAGE_KIND_INSTALLER);
  EXPECT_EQ(test::read_bytes(installer.path), setup);

  TempDir install;
  const UpdateHandoff handoff = prepare_application_update(downloaded, 77, install.path());
  EXPECT_TRUE(QFileInfo::exists(handoff.script_path));
  // The script needs the path with native separators and a Windows line end.
  EXPECT_TRUE(
      handoff.script.contains(QStringLiteral("$archive = '%1'\r\n").arg(QDir::toNativeSeparators(downloaded.path))));
  // Preparing only writes the script; the install folder stays untouched until the script runs.
  EXPECT_EQ(files_below(install.path()), QStringList());
}

// Counterpart of the case with one byte more: the limit itself is still allowed.
TEST_F(ReleaseChannelTest, ManifestOfExactlyOneMebibyteIsAccepted) {
  Draft draft = draft_;
  const QByteArray bytes = QByteArray::fromStdString(draft.manifest.dump());
  // Blanks fill the manifest up to the limit without changing its meaning, and publish signs the
  // padded bytes.
  draft.manifest_bytes = bytes + QByteArray(MAX_MANIFEST_BYTES - bytes.size(), ' ');
  publish(draft);
  EXPECT_EQ(latest_application_release(REPOSITORY, channel()).assets.size(), 1u);
}

TEST_F(ReleaseChannelTest, ChannelAndKeyFailuresHaveTheirMessages) {
  // A good release is in place, so the key cases fail because of the key and not because nothing
  // was published.
  publish(draft_);
  TempDir other;
  test::write_text(other.file(QStringLiteral("garbage.pem")), QStringLiteral("no key here"));
  // A well-formed public key of the wrong algorithm, to tell a wrong type from an unreadable file.
  // The cast is needed because the bit count travels through a variable argument list, where
  // OpenSSL reads a size_t and no conversion takes place.
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, rsa);
  char* data = nullptr;
  // data points into memory owned by the BIO, so the bytes have to be written out before BIO_free.
  const long length = BIO_get_mem_data(bio, &data);
  test::write_bytes(other.file(QStringLiteral("rsa.pem")), QByteArray(data, static_cast<qsizetype>(length)));
  BIO_free(bio);
  EVP_PKEY_free(rsa);

  const QString origin = site_.origin();
  struct Case {
    const char* name;
    QString repository;
    ReleaseChannel channel;
    QString message;
  };
  const ReleaseChannel good = channel();
  // These two helpers copy the good channel and replace one field, so a case can fail for one
  // reason only.
  auto with_key = [&](const QString& path) { return ReleaseChannel{good.api_base, good.download_origin, path}; };
  auto with_api = [&](const QString& api) { return ReleaseChannel{api, good.download_origin, good.public_key_path}; };
  // A name of only blanks and slashes counts as not set up, while too many parts or a query count
  // as invalid. Slashes around a proper name are accepted, so the case with the absent key file
  // gets as far as reading the key.
  const std::vector<Case> cases = {
      {"empty repository", QStringLiteral(" // "), good,
       QStringLiteral("Der öffentliche GitHub-Release-Kanal ist noch nicht eingerichtet.")},
      {"three parts", QStringLiteral("a/b/c"), good,
       QStringLiteral("Der konfigurierte GitHub-Release-Kanal ist ungültig.")},
      {"query in name", QStringLiteral("owner/name?x=1"), good,
       QStringLiteral("Der konfigurierte GitHub-Release-Kanal ist ungültig.")},
      {"unpublished", QStringLiteral("Velmora/unknown"), good,
       QStringLiteral("Der öffentliche Release-Kanal wurde noch nicht veröffentlicht.")},
      {"server error", REPOSITORY, with_api(origin + QStringLiteral("/status/503")),
       QStringLiteral("GitHub antwortete mit HTTP 503.")},
      {"missing key file", QStringLiteral("/Velmora/Ferrowin-test/"), with_key(other.file(QStringLiteral("none.pem"))),
       QStringLiteral("Der öffentliche Update-Prüfschlüssel fehlt oder ist ungültig.")},
      {"garbage key file", REPOSITORY, with_key(other.file(QStringLiteral("garbage.pem"))),
       QStringLiteral("Der öffentliche Update-Prüfschlüssel fehlt oder ist ungültig.")},
      {"rsa key file", REPOSITORY, with_key(other.file(QStringLiteral("rsa.pem"))),
       QStringLiteral("Der eingebettete Update-Prüfschlüssel besitzt den falschen Typ.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      latest_application_release(c.repository, c.channel);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "release accepted";
    } catch (const ApplicationUpdateError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }

  site_.put(QStringLiteral("/api/repos/Velmora/broken/releases/latest"), "{not json");
  // An answer nested far deeper than any release is refused, not walked.
  site_.put(QStringLiteral("/api/repos/Velmora/deep/releases/latest"),
            "{\"tag_name\": \"v0.5.8\", \"assets\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}");
  // Broken JSON, extreme nesting and a port where no server is expected all count as an
  // unreachable channel.
  for (const auto& [repository, api] :
       std::vector<std::pair<QString, QString>>{{QStringLiteral("Velmora/broken"), good.api_base},
                                                {QStringLiteral("Velmora/deep"), good.api_base},
                                                {REPOSITORY, QStringLiteral("http://127.0.0.1:1")}}) {
    try {
      latest_application_release(repository, with_api(api));
      ADD_FAILURE() << "release accepted";
    } catch (const ApplicationUpdateError& error) {
      // Only the start is compared, because the rest describes the particular cause and differs
      // between the three.
      EXPECT_TRUE(error.message().startsWith(QStringLiteral("Der GitHub-Release-Kanal konnte nicht erreicht werden: ")))
          << error.message().toStdString();
    }
  }
}

TEST_F(ReleaseChannelTest, ConfiguredRepositoryComesFromTheEnvironment) {
  // Cleared first, so that a value from the surrounding environment cannot hide the built-in
  // default.
  qunsetenv("VELMORA_GITHUB_RELEASE_REPOSITORY");
  EXPECT_EQ(configured_release_repository(), QStringLiteral("VelmoraWorks/Ferrowin-release"));
  // Blanks and the line break around the value must be trimmed.
  qputenv("VELMORA_GITHUB_RELEASE_REPOSITORY", "  Velmora/Ferrowin-test \n");
  EXPECT_EQ(configured_release_repository(), REPOSITORY);
  publish(draft_);
  EXPECT_EQ(latest_application_release(configured_release_repository(), channel()).version, QStringLiteral("0.5.8"));
  // The environment belongs to the whole process, so the variable is removed again before other
  // tests run.
  qunsetenv("VELMORA_GITHUB_RELEASE_REPOSITORY");
}

}  // namespace
}  // namespace velmora
