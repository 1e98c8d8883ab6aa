/*
 * Pins down the decisions an application update depends on: how versions compare, which package
 * suits an installation, which download addresses count, and how the PowerShell script that takes
 * over after exit is written. Most tests are tables run through one function. Those for the
 * prepare and launch steps work on package files in temporary folders, since these steps check the
 * file again before a script is written. The end of the file covers the parsing of checksum lists
 * and length headers, and the SHA-256 helper.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QStringList>

#include "base/http_client.h"
#include "base/sha256.h"
#include "engine/updater.h"
#include "release_fixture.h"
#include "updates/app_updater.h"

namespace velmora {
namespace {

using test::TempDir;

// When nothing is thrown, the returned marker matches none of the expected messages, so a missing
// refusal fails with a readable difference. Other exception types are not caught.
QString message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ApplicationUpdateError& error) {
    return error.message();
  }
  return QStringLiteral("<no error>");
}

TEST(VersionKey, ComparesFourNumbersFromLeadingDigits) {
  struct Case {
    const char* candidate;
    const char* installed;
    bool newer;
    bool equal;
  };
  const Case cases[] = {
      {"V0.5.8", "0.5.7.7", true, false},      {"v0.5.8", "0.5.7.7", true, false},
      {"0.5.7.10", "0.5.7.7", true, false},    {"1.0", "1.0.0.0", false, true},
      {"0.5.7.7.9", "0.5.7.7", false, true},   {"0.5.7.7-beta", "0.5.7.7", false, true},
      {" vV0.5.7.8 ", "0.5.7.7", true, false}, {"0.5.7.6", "0.5.7.7", false, false},
      {"0.5.x.9", "0.5.0.9", false, true},     {"", "0.0.0.0", false, true},
      {"0.10", "0.9.9.9", true, false},        {"99999999999999999999999", "1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.installed);
    EXPECT_EQ(is_newer(c.candidate, c.installed), c.newer);
    EXPECT_EQ(version_key(c.candidate) == version_key(c.installed), c.equal);
  }
  EXPECT_EQ(version_key("0.5.7.7-beta"), (std::array<std::uint64_t, 4>{0, 5, 7, 7}));
}

TEST(VersionKey, UpgradeGuardRefusesSameAndOlderVersions) {
  EXPECT_NO_THROW(require_application_upgrade("0.5.8"));
  for (const char* version : {"0.5.7.7", "v0.5.7.7", "0.5.7", "0.4.99"}) {
    EXPECT_EQ(message_of([&] { require_application_upgrade(version); }),
              QStringLiteral("Version %1 ist nicht neuer als die installierte Version 0.5.7.7. Das Update wurde zum "
                             "Schutz vor einem Downgrade blockiert.")
                  .arg(version));
  }
}

// The window, the user agent and the downgrade guard all read one version, so
// they cannot disagree about which release is installed.
TEST(ApplicationVersion, OneVersionForUserAgentAndUpgradeGuard) {
  EXPECT_EQ(installed_application_version(), APPLICATION_VERSION);
  EXPECT_TRUE(
      application_user_agent().startsWith(QStringLiteral("Ferrowin/") + APPLICATION_VERSION + QStringLiteral(" (+")))
      << application_user_agent().toStdString();
  // Four numbers, so the comparison with release versions loses nothing.
  const QStringList parts = APPLICATION_VERSION.split(u'.');
  // This has to be an assertion that stops the test, because the loop below indexes four parts.
  ASSERT_EQ(parts.size(), 4);
  const auto key = version_key(APPLICATION_VERSION);
  // Converting each number back to text also catches a part such as "07", which would compare as 7
  // but not be written that way.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(QString::number(key[static_cast<size_t>(i)]), parts[i]);
  EXPECT_FALSE(is_newer(APPLICATION_VERSION, APPLICATION_VERSION));
  EXPECT_THROW(require_application_upgrade(APPLICATION_VERSION), ApplicationUpdateError);
}

TEST(PackageKind, FollowsTheFileName) {
  // The extension and a marker word must both fit. An .exe without "setup" or "installer" has no
  // kind, nor does a .zip named "setup" or a text file with "win64" in its name; letter case does
  // not matter.
  const std::pair<const char*, const char*> cases[] = {
      {"Ferrowin-Setup-0.5.8.exe", "installer"},
      {"ferrowin_INSTALLER.EXE", "installer"},
      {"Ferrowin-0.5.8-win64.zip", "portable"},
      {"Ferrowin-Portable.ZIP", "portable"},
      {"Ferrowin-0.5.8.exe", ""},
      {"Ferrowin-setup.zip", ""},
      {"notes-win64.txt", ""},
      {"release-manifest.json", ""},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(package_kind_for(name), QString::fromLatin1(kind)) << name;
}

TEST(TrustedDownloadAddress, OnlyGithubWebHostOverHttpsByDefault) {
  const QString github = ReleaseChannel{}.download_origin;
  // The comparison is made on the parsed host, not on the beginning of the text. Letter case and
  // an explicit port 443 change nothing, while a subdomain, a longer host that merely begins with
  // the right name, or another port is refused. Text before an '@' is user information, so the
  // real host is what follows it; even the right host is refused with a user name.
  const std::pair<const char*, bool> cases[] = {
      {"https://github.com/VelmoraWorks/Ferrowin-release/releases/download/v0.5.8/x.zip", true},
      {"HTTPS://GitHub.com:443/a/b.zip", true},
      {"http://github.com/a/b.zip", false},
      {"https://api.github.com/a/b.zip", false},
      {"https://objects.githubusercontent.com/a/b.zip", false},
      {"https://github.com.example.net/a/b.zip", false},
      {"https://github.com@example.net/a/b.zip", false},
      {"https://user@github.com/a/b.zip", false},
      {"https://github.com:8443/a/b.zip", false},
      {"/releases/download/x.zip", false},
      {"", false},
  };
  for (const auto& [address, trusted] : cases) {
    EXPECT_EQ(is_trusted_download_address(QString::fromLatin1(address), github), trusted) << address;
  }
}

// Builds an asset with a digest of valid form, so selection tests fail only for the reason they
// set up. The digest belongs to no real content; tests that check a file have to replace it.
ApplicationAsset package(const QString& name) {
  return ApplicationAsset{name, QStringLiteral("https://github.com/x/") + name, 10,
                          QStringLiteral("sha256:") + QString(64, QLatin1Char('a')), package_kind_for(name)};
}

TEST(SelectReleaseAsset, PrefersKindThenWin64ThenName) {
  struct Case {
    const char* name;
    QStringList assets;
    const char* kind;
    const char* chosen;  // empty: the refusal below
  };
  // An installed copy may fall back to the portable zip, but a portable copy never receives an
  // installer. The win64 case would pick "a-portable.zip" if the name alone decided. In the last
  // case plain character order would put 'Z' (0x5A) before 'b' (0x62); with case folded, "b" comes
  // first.
  const Case cases[] = {
      {"installer wanted, only zip offered", {"Ferrowin-portable.zip"}, "installer", "Ferrowin-portable.zip"},
      {"installer preferred", {"Ferrowin-portable.zip", "Ferrowin-setup.exe"}, "installer", "Ferrowin-setup.exe"},
      {"portable never takes an installer", {"Ferrowin-setup.exe"}, "portable", ""},
      {"win64 first", {"a-portable.zip", "b-win64.zip", "c-portable.zip"}, "portable", "b-win64.zip"},
      {"then by folded name", {"Z-portable.zip", "b-Portable.zip"}, "portable", "b-Portable.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationRelease release{QStringLiteral("0.5.8"), {}, {}, {}, false};
    for (const QString& name : c.assets) release.assets.push_back(package(name));
    // An empty name in the table stands for a refusal. The expected text says "portable" outright
    // because the only such case asks for that kind.
    if (QString::fromLatin1(c.chosen).isEmpty()) {
      EXPECT_EQ(message_of([&] { select_release_asset(release, QString::fromLatin1(c.kind)); }),
                QStringLiteral("Release 0.5.8 enthält kein passendes Windows-portable-Paket."));
    } else {
      EXPECT_EQ(select_release_asset(release, QString::fromLatin1(c.kind)).name, QString::fromLatin1(c.chosen));
    }
  }
  ApplicationRelease broken{QStringLiteral("0.5.8"), {}, {}, {package(QStringLiteral("x-win64.zip"))}, false};
  // One hex digit short: the package would be chosen by kind and name but is then refused for its
  // digest, so no download starts without a usable checksum.
  broken.assets[0].digest = QStringLiteral("sha256:") + QString(63, QLatin1Char('a'));
  EXPECT_EQ(message_of([&] { select_release_asset(broken, PACKAGE_KIND_PORTABLE); }),
            QStringLiteral("Für x-win64.zip fehlt eine gültige SHA-256-Prüfsumme."));
}

TEST(DetectedPackageKind, EnvironmentThenUninstallerThenPortable) {
  TempDir plain;
  TempDir installed;
  test::write_text(installed.file(QStringLiteral("unins000.exe")), QStringLiteral("x"));
  TempDir uninstall;
  test::write_text(uninstall.file(QStringLiteral("Uninstall.exe")), QStringLiteral("x"));

  // The environment belongs to the whole process, so the variable is removed before the first
  // check and again at the end. Otherwise a value set outside would change the result, or this
  // test would affect later ones.
  qunsetenv("VELMORA_PACKAGE_KIND");
  EXPECT_EQ(detected_package_kind(plain.path()), PACKAGE_KIND_PORTABLE);
  EXPECT_EQ(detected_package_kind(installed.path()), PACKAGE_KIND_INSTALLER);
  EXPECT_EQ(detected_package_kind(uninstall.path()), PACKAGE_KIND_INSTALLER);
  // The variable beats the uninstaller found in the folder, and blanks and letter case are
  // ignored.
  qputenv("VELMORA_PACKAGE_KIND", " Portable ");
  EXPECT_EQ(detected_package_kind(installed.path()), PACKAGE_KIND_PORTABLE);
  qputenv("VELMORA_PACKAGE_KIND", "INSTALLER");
  EXPECT_EQ(detected_package_kind(plain.path()), PACKAGE_KIND_INSTALLER);
  // An unknown value is not handed on as a kind. The folder has no uninstaller, so the result is
  // portable.
  qputenv("VELMORA_PACKAGE_KIND", "msi");
  EXPECT_EQ(detected_package_kind(plain.path()), PACKAGE_KIND_PORTABLE);
  qunsetenv("VELMORA_PACKAGE_KIND");
}

TEST(PowerShellLiteral, DoublesEveryQuoteThatEndsAString) {
  // PowerShell also accepts the typographic quotes U+2018, U+2019, U+201A and U+201B as single
  // quotes. Each is therefore doubled with its own character, just like the plain one. Double
  // quotes, '$' and backticks have no meaning inside a single-quoted string and stay as they are.
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("C:\\Apps\\Ferrowin"), QStringLiteral("'C:\\Apps\\Ferrowin'")},
      {QStringLiteral("C:\\Bob's"), QStringLiteral("'C:\\Bob''s'")},
      {QStringLiteral("C:\\Bob\u2019s Tools"), QStringLiteral("'C:\\Bob\u2019\u2019s Tools'")},
      {QStringLiteral("\u2018\u201A\u201B"), QStringLiteral("'\u2018\u2018\u201A\u201A\u201B\u201B'")},
      {QStringLiteral("a\"b$c`d"), QStringLiteral("'a\"b$c`d'")},
      {QString(), QStringLiteral("''")},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(powershell_literal(text), literal) << text.toStdString();
}

// Reads a single-quoted PowerShell literal the way PowerShell's tokenizer does:
// any of the five quote characters ends it unless the next one is also a quote.
std::optional<std::pair<QString, QString>> read_literal(const QString& line) {
  auto is_quote = [](QChar c) {
    return c == QLatin1Char('\'') || c == QChar(0x2018) || c == QChar(0x2019) || c == QChar(0x201A) ||
           c == QChar(0x201B);
  };
  // The search starts at the first plain quote, so the variable name and the '=' before it are
  // skipped.
  const qsizetype start = line.indexOf(QLatin1Char('\''));
  if (start < 0) return std::nullopt;
  QString value;
  for (qsizetype i = start + 1; i < line.size(); ++i) {
    if (is_quote(line[i])) {
      // Two quotes in a row stand for one character, and the first of them is kept. The pair need
      // not be equal, so an undoubled typographic quote next to a plain one is read as PowerShell
      // would read it.
      if (i + 1 < line.size() && is_quote(line[i + 1])) {
        value.append(line[i]);
        ++i;
        continue;
      }
      // Returns the rest of the line as well, since text after the closing quote would run as
      // code. A literal that is never closed gives an empty result instead.
      return std::make_pair(value, line.mid(i + 1));
    }
    value.append(line[i]);
  }
  return std::nullopt;
}

TEST(HandoffScript, HostilePathsStayOneLiteral) {
  // Each path holds quotes that would end the string early if they were not doubled; two of them
  // carry a command behind the quote.
  const QString hostile[] = {
      QStringLiteral("C:\\Users\\Bob\u2019s Tools\\Ferrowin"),
      QStringLiteral("C:\\x\u2019; Remove-Item C:\\ -Recurse; \u2018"),
      QStringLiteral("C:\\x'; Start-Process calc; '"),
      QStringLiteral("C:\\\u201Aa\u201B"),
  };
  for (const QString& path : hostile) {
    SCOPED_TRACE(path.toStdString());
    const QStringList lines =
        portable_handoff_script(42, path + QStringLiteral("\\p.zip"), path, path + QStringLiteral("\\expanded"), path)
            .split(QStringLiteral("\r\n"));
    for (int index : {2, 3, 4, 5}) {
      const auto literal = read_literal(lines[index]);
      ASSERT_TRUE(literal.has_value()) << lines[index].toStdString();
      // Only the beginning is compared because the archive and the expanded folder add a name to
      // the path.
      EXPECT_TRUE(literal->first.startsWith(path));
      EXPECT_TRUE(literal->second.isEmpty()) << "text after the literal: " << literal->second.toStdString();
    }
  }
}

TEST(HandoffScript, InstallerLinesWaitForTheProcessBeforeTouchingAnything) {
  const QString script = installer_handoff_script(4711, QStringLiteral("C:\\Data\\updates\\0.5.8\\Ferrowin-setup.exe"),
                                                  QStringLiteral("C:\\Users\\Bob's\\Programs\\Velmora Downloader.exe"));
  // The order is what counts. The script waits up to 120 seconds, then asks again whether the
  // process still lives and throws if it does, so the installer does not start against files in
  // use. The program is started again only after exit code 0. The last empty string comes from the
  // line break that ends the script.
  const QStringList expected = {
      "$ErrorActionPreference = 'Stop'",
      "$pidToWait = 4711",
      "$installer = 'C:\\Data\\updates\\0.5.8\\Ferrowin-setup.exe'",
      "$installedExecutable = 'C:\\Users\\Bob''s\\Programs\\Velmora Downloader.exe'",
      "try { Wait-Process -Id $pidToWait -Timeout 120 -ErrorAction SilentlyContinue } catch { }",
      "if (Get-Process -Id $pidToWait -ErrorAction SilentlyContinue) { throw 'Ferrowin wurde nicht beendet; das "
      "Update wurde nicht installiert.' }",
      "$setup = Start-Process -FilePath $installer -ArgumentList '/S' -Wait -PassThru",
      "if ($setup.ExitCode -ne 0) { throw \"Installer exit code: $($setup.ExitCode)\" }",
      "if (Test-Path -LiteralPath $installedExecutable) { Start-Process -FilePath $installedExecutable }",
      "",
  };
  EXPECT_EQ(script.split(QStringLiteral("\r\n")), expected);
}

TEST(HandoffScript, PortableLinesWaitForTheProcessBeforeTouchingAnything) {
  const QString script =
      portable_handoff_script(99, QStringLiteral("C:\\u\\0.5.8\\F-win64.zip"), QStringLiteral("D:\\Ferrowin"),
                              QStringLiteral("C:\\u\\0.5.8\\expanded"), QStringLiteral("Velmora Downloader.exe"));
  // An expanded folder left by an earlier attempt is removed first, so its files cannot mix with
  // the new ones. The program is searched for at any depth, and the folder that holds it is what
  // gets copied, so the archive may have a top-level folder. A missing program throws before the
  // destination is touched.
  const QStringList expected = {
      "$ErrorActionPreference = 'Stop'",
      "$pidToWait = 99",
      "$archive = 'C:\\u\\0.5.8\\F-win64.zip'",
      "$destination = 'D:\\Ferrowin'",
      "$expanded = 'C:\\u\\0.5.8\\expanded'",
      "$executableName = 'Velmora Downloader.exe'",
      "try { Wait-Process -Id $pidToWait -Timeout 120 -ErrorAction SilentlyContinue } catch { }",
      "if (Get-Process -Id $pidToWait -ErrorAction SilentlyContinue) { throw 'Ferrowin wurde nicht beendet; das "
      "Update wurde nicht installiert.' }",
      "if (Test-Path -LiteralPath $expanded) { Remove-Item -LiteralPath $expanded -Recurse -Force }",
      "Expand-Archive -LiteralPath $archive -DestinationPath $expanded -Force",
      "$candidate = Get-ChildItem -LiteralPath $expanded -Recurse -File -Filter $executableName | Select-Object "
      "-First 1",
      "if (-not $candidate) { throw 'Programmdatei fehlt im Updatepaket.' }",
      "Copy-Item -Path (Join-Path $candidate.Directory.FullName '*') -Destination $destination -Recurse -Force",
      "Start-Process -FilePath (Join-Path $destination $executableName)",
      "",
  };
  EXPECT_EQ(script.split(QStringLiteral("\r\n")), expected);
}

// Creates a package that passes the check before the handoff: the file really exists, and its size
// and digest describe its content.
DownloadedApplicationUpdate downloaded_in(const TempDir& dir, const QString& version, const QString& name) {
  const QString folder = dir.file(version);
  QDir().mkpath(folder);
  const QString path = QDir(folder).filePath(name);
  test::write_text(path, QStringLiteral("package"));
  ApplicationAsset asset = package(name);
  // "package" has 7 bytes. Size and digest replace the placeholder values from package(), which
  // would not match this file.
  asset.size = 7;
  asset.digest = QStringLiteral("sha256:") + sha256_hex("package");
  return DownloadedApplicationUpdate{ApplicationRelease{version, {}, {}, {asset}, false}, asset, path};
}

TEST(PrepareApplicationUpdate, WritesScriptWithByteOrderMarkBesideThePackage) {
  TempDir dir;
  const auto portable = downloaded_in(dir, QStringLiteral("0.5.8"), QStringLiteral("Ferrowin-win64.zip"));
  const UpdateHandoff handoff = prepare_application_update(portable, 1234, dir.file(QStringLiteral("Bob\u2019s App")));
  EXPECT_EQ(handoff.script_path, dir.file(QStringLiteral("0.5.8/apply-update-0.5.8.ps1")));
  const QByteArray written = test::read_bytes(handoff.script_path);
  // Windows PowerShell reads a script without a byte order mark in the system's ANSI code page,
  // which would garble the typographic quote in this destination.
  EXPECT_EQ(written, QByteArray("\xEF\xBB\xBF") + handoff.script.toUtf8());
  // The quote in the folder name appears twice here, as powershell_literal() writes it.
  EXPECT_TRUE(
      handoff.script.contains(QStringLiteral("$destination = '%1'")
                                  .arg(QDir::toNativeSeparators(dir.file(QStringLiteral("Bob\u2019\u2019s App"))))));
  EXPECT_TRUE(handoff.script.contains(QStringLiteral("$pidToWait = 1234\r\n")));
  EXPECT_EQ(handoff.program, QStringLiteral("powershell.exe"));
  EXPECT_EQ(handoff.arguments, (QStringList{"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                            QDir::toNativeSeparators(handoff.script_path)}));

  // The installer case leaves out the application folder. The script's name depends on the package
  // kind and uses the version as written, "0.6", not filled up to four numbers.
  const auto installer = downloaded_in(dir, QStringLiteral("0.6"), QStringLiteral("Ferrowin-setup.exe"));
  EXPECT_TRUE(QFileInfo(prepare_application_update(installer, 1).script_path).fileName() ==
              QStringLiteral("apply-installer-0.6.ps1"));
}

TEST(PrepareApplicationUpdate, RefusalsWriteNoScript) {
  TempDir dir;
  struct Case {
    const char* name;
    DownloadedApplicationUpdate update;
    QString message;
    QString tampered{};  // the package's changed content, for a failed re-check
  };
  auto missing = downloaded_in(dir, QStringLiteral("0.6.1"), QStringLiteral("Ferrowin-win64.zip"));
  QFile::remove(missing.path);
  auto not_zip = downloaded_in(dir, QStringLiteral("0.6.2"), QStringLiteral("Ferrowin-portable.7z"));
  // The name of a .7z file yields no kind. Setting it by hand lets the package get as far as the
  // check for the zip format.
  not_zip.asset.package_kind = PACKAGE_KIND_PORTABLE;
  auto swapped = downloaded_in(dir, QStringLiteral("0.6.3"), QStringLiteral("Ferrowin-setup.exe"));
  // The replacement has 7 bytes like the original, so the size cannot reveal it and only the
  // digest does. The next case grows to 8 bytes instead.
  test::write_text(swapped.path, QStringLiteral("pwned!!"));
  auto grown = downloaded_in(dir, QStringLiteral("0.6.4"), QStringLiteral("Ferrowin-win64.zip"));
  test::write_text(grown.path, QStringLiteral("package+"));
  const Case cases[] = {
      {"same version", downloaded_in(dir, QStringLiteral("0.5.7.7"), QStringLiteral("Ferrowin-setup.exe")),
       QStringLiteral("Version 0.5.7.7 ist nicht neuer als die installierte Version 0.5.7.7. Das Update wurde zum "
                      "Schutz vor einem Downgrade blockiert.")},
      {"older version", downloaded_in(dir, QStringLiteral("0.5.6"), QStringLiteral("Ferrowin-win64.zip")),
       QStringLiteral("Version 0.5.6 ist nicht neuer als die installierte Version 0.5.7.7. Das Update wurde zum "
                      "Schutz vor einem Downgrade blockiert.")},
      {"package gone", missing, QStringLiteral("Das verifizierte Updatepaket wurde nicht gefunden.")},
      {"portable not zip", not_zip, QStringLiteral("Das portable Update ist kein ZIP-Paket.")},
      {"package replaced after download", swapped,
       QStringLiteral("Die SHA-256-Prüfsumme stimmt nicht. Das Update wurde verworfen."), QStringLiteral("pwned!!")},
      {"package grown after download", grown,
       QStringLiteral("Die SHA-256-Prüfsumme stimmt nicht. Das Update wurde verworfen."), QStringLiteral("package+")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of([&] { prepare_application_update(c.update, 1, dir.path()); }), c.message);
    // "discarded" means gone: the changed package is never offered again.
    if (!c.tampered.isEmpty()) {
      EXPECT_FALSE(QFileInfo::exists(c.update.path));
      // The refusal has deleted the changed package. It is written again so that launching meets
      // the same content and not the "not found" case.
      test::write_text(c.update.path, c.tampered);
    }
    // Launching must give the same refusals as preparing, so a caller that skips the separate
    // prepare step gets no weaker checks.
    EXPECT_EQ(message_of([&] { launch_application_update(c.update, 1, dir.path()); }), c.message);
    if (!c.tampered.isEmpty()) {
      EXPECT_FALSE(QFileInfo::exists(c.update.path));
    }
    // Looks in the package's own folder, because that is where an accepted update puts its script.
    const QDir folder(QFileInfo(c.update.path).absolutePath());
    EXPECT_TRUE(folder.entryList({QStringLiteral("*.ps1")}, QDir::Files).isEmpty());
  }
}

TEST(EngineChecksumList, FindsTheLineForTheAssetOnly) {
  const QString upper(64, QLatin1Char('A'));
  const QString lower(64, QLatin1Char('a'));
  struct Case {
    const char* name;
    QString list;
    std::optional<QString> expected;
  };
  // The digest comes back in lower case even if the list has it in upper case. The name must match
  // as a whole: of the three lines in "first match wins", the one for the .sig file is passed
  // over, the second gives the digest of twos, and the third is no longer used. A digest of 63
  // digits, one with a character before it, or one without a blank after it makes the line
  // invalid.
  const Case cases[] = {
      {"binary marker, upper case", upper + QStringLiteral(" *yt-dlp.exe\n"), lower},
      {"two blanks, CRLF", QStringLiteral("%1  yt-dlp.exe\r\n").arg(QString(64, QLatin1Char('b'))),
       QString(64, QLatin1Char('b'))},
      {"other file only", lower + QStringLiteral("  yt-dlp_x86.exe\n"), std::nullopt},
      {"first match wins",
       QStringLiteral("%1  yt-dlp.exe.sig\n%2  yt-dlp.exe\n%3  yt-dlp.exe\n")
           .arg(QString(64, QLatin1Char('1')), QString(64, QLatin1Char('2')), QString(64, QLatin1Char('3'))),
       QString(64, QLatin1Char('2'))},
      {"63 digits", QString(63, QLatin1Char('a')) + QStringLiteral("  yt-dlp.exe\n"), std::nullopt},
      {"prefix before digest", QStringLiteral("x") + lower + QStringLiteral("  yt-dlp.exe\n"), std::nullopt},
      {"no separator", lower + QStringLiteral("yt-dlp.exe\n"), std::nullopt},
      {"empty list", QString(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expected_engine_checksum(c.list.toUtf8(), QStringLiteral("yt-dlp.exe")), c.expected);
  }
}

TEST(HttpContentLength, OnlyDigitsGiveATotal) {
  // Signs, blanks and exponents are refused instead of being read in part. The run of nines does
  // not fit into 64 signed bits and gives no total rather than a wrong one. "0" is a real length
  // and differs from an unknown one.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1234", 1234},        {"0", 0},
      {"", std::nullopt},    {"12 34", std::nullopt},
      {"-5", std::nullopt},  {"+5", std::nullopt},
      {"1e3", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_content_length(text), value) << text;
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  const std::pair<QByteArray, const char*> cases[] = {
      {QByteArray(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {QByteArray("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [data, digest] : cases) EXPECT_EQ(sha256_hex(data), QString::fromLatin1(digest));
  const QByteArray sample = test::sample_bytes(3 * 1048576 + 17, 4);
  Sha256 pieces;
  // A piece of 65537 bytes is one more than a multiple of SHA-256's 64-byte block, so each piece
  // starts one byte further into a block and the carry-over between calls is exercised. The sample
  // takes 48 pieces; mid() cuts the last one to the 65506 bytes that are left.
  for (qsizetype at = 0; at < sample.size(); at += 65537) pieces.add(sample.mid(at, 65537));
  // Qt's own hash of the whole sample serves as an independent reference.
  EXPECT_EQ(pieces.hex(), QString::fromLatin1(QCryptographicHash::hash(sample, QCryptographicHash::Sha256).toHex()));
}

}  // namespace
}  // namespace velmora
