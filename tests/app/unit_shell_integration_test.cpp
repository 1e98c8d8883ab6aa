/*
 * Checks the start-up helpers: autostart entries, taskbar identity, icon lookup, launch checks,
 * the sidecar switch and the search for streamlink. Registry behaviour runs against FakeWindows,
 * passed in as the Platform, so no real registry is touched. The XDG test uses the real current
 * platform instead, with the configuration folder redirected through an environment variable that
 * must be put back, since later tests in the same process would see it. The file lookups work in
 * temporary folders.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <map>

#include "app/shell_integration.h"
#include "app/sidecar.h"
#include "app/startup.h"
#include "base/process.h"
#include "support.h"

namespace velmora {
namespace {

// Stands in for Windows: a registry in memory that can be told to refuse.
class FakeWindows final : public Platform {
 public:
  // Keyed by (registry key, value name), so writing the same pair again replaces the value and
  // size() counts distinct values.
  std::map<std::pair<QString, QString>, QString> registry;
  // While set, writes and deletes throw PlatformError with this text before touching the map;
  // reads still work.
  std::optional<QString> refuse;
  QString taskbar_identity;

  bool is_windows() const override { return true; }
  void set_taskbar_identity(const QString& id) override { taskbar_identity = id; }
  std::optional<QString> read_user_registry_text(const QString& key, const QString& name) const override {
    const auto found = registry.find({key, name});
    return found == registry.end() ? std::nullopt : std::optional(found->second);
  }
  void write_user_registry_text(const QString& key, const QString& name, const QString& data) override {
    if (refuse) throw PlatformError(*refuse);
    registry[{key, name}] = data;
  }
  void delete_user_registry_value(const QString& key, const QString& name) override {
    if (refuse) throw PlatformError(*refuse);
    // Erasing an absent pair does nothing, which is why disabling autostart without an entry
    // passes here.
    registry.erase({key, name});
  }
  bool set_execution_state(std::uint32_t) override { return true; }
  bool shutdown_block(std::uintptr_t, const QString&) override { return true; }
  bool shutdown_unblock(std::uintptr_t) override { return true; }
};

TEST(Autostart, RunKeyEntryFollowsTheSetting) {
  FakeWindows windows;
  const std::pair<QString, QString> entry{RUN_KEY, QStringLiteral("Velmora Downloader")};
  autostart::set_enabled(false, std::nullopt, windows);  // nothing to remove: fine
  EXPECT_TRUE(windows.registry.empty());

  // Two different programs in a row: the second must replace the first, so the map still holds one
  // value, now with the new path.
  autostart::set_enabled(true, QStringLiteral("\"C:\\old\\velmora.exe\""), windows);
  autostart::set_enabled(true, QStringLiteral("\"C:\\new\\velmora.exe\""), windows);
  ASSERT_EQ(windows.registry.size(), 1u);
  EXPECT_EQ(windows.registry.at(entry), QStringLiteral("\"C:\\new\\velmora.exe\""));

  // Without an explicit command the entry falls back to launch_command(), the quoted path of the
  // running program.
  autostart::set_enabled(true, std::nullopt, windows);
  EXPECT_EQ(windows.registry.at(entry), autostart::launch_command());

  // A refusal by the platform must surface as AutoStartError, with the platform's own text
  // appended after the German prefix.
  windows.refuse = QStringLiteral("Zugriff verweigert");
  try {
    autostart::set_enabled(false, std::nullopt, windows);
    FAIL() << "no AutoStartError";
  } catch (const AutoStartError& error) {
    EXPECT_EQ(error.message(), QStringLiteral("Windows-Autostart konnte nicht geändert werden: Zugriff verweigert"));
  }
  // The refused removal left the entry in place; once the refusal is lifted the same call removes
  // it.
  EXPECT_EQ(windows.registry.size(), 1u);
  windows.refuse.reset();
  autostart::set_enabled(false, std::nullopt, windows);
  EXPECT_TRUE(windows.registry.empty());
}

// Outside Windows the entry is an XDG autostart desktop entry below
// $XDG_CONFIG_HOME; the paths include the characters the Exec key escapes.
TEST(Autostart, XdgEntryFollowsTheSetting) {
  Platform& here = Platform::current();
  ASSERT_FALSE(here.is_windows());
  test::TempDir config;
  // A null result means the variable was not set, as opposed to set but empty; the restore at the
  // end depends on that difference.
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  // Keeps the test away from the user's real autostart folder. Only EXPECT checks follow, so a
  // failed one does not return early and skip the restore.
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  const QString entry = QDir(config.path()).filePath(QStringLiteral("autostart/velmora-downloader.desktop"));
  const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
  // A missing validator fails the test once, here; the loop below then skips validation but still
  // checks the text of the entry.
  EXPECT_FALSE(validator.isEmpty()) << "desktop-file-utils is missing (scripts/setup installs it)";

  EXPECT_TRUE(autostart::is_supported(here));
  EXPECT_NO_THROW(autostart::set_enabled(false, std::nullopt, here));  // nothing to remove: fine
  EXPECT_FALSE(QFileInfo::exists(entry));

  // Each row is a program path and the whole Exec line expected for it. In the second, % is
  // doubled, $ and the backtick each gain two backslashes, the one backslash becomes four and the
  // double quote is dropped. The backslash counts come from two layers of escaping: one for the
  // quoted argument, one for the desktop file's string value.
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("/opt/velmora/bin/velmora"), QStringLiteral("Exec=\"/opt/velmora/bin/velmora\"")},
      {QStringLiteral("/home/a b/100% $HOME/`x`\\v\"elmora"),
       QStringLiteral("Exec=\"/home/a b/100%% \\\\$HOME/\\\\`x\\\\`\\\\\\\\velmora\"")},
  };
  for (const auto& [path, exec_line] : cases) {
    autostart::set_enabled(true, path, here);
    const QString text = test::read_text(entry);
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n"))) << text.toStdString();
    // Splitting first makes this an exact match of a full line, so extra text before or after the
    // command would fail.
    EXPECT_TRUE(text.split(u'\n').contains(exec_line)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
    if (!validator.isEmpty()) {
      ProcessSpec spec;
      spec.program = validator;
      spec.arguments = {entry};
      const ProcessOutcome outcome = run_to_completion(SystemProcessRunner::instance(), spec, std::chrono::seconds(20));
      EXPECT_EQ(outcome.exit_code, 0) << outcome.lines.join(u'\n').toStdString();
    }
  }
  // Enabling twice leaves one entry with the current program.
  autostart::set_enabled(true, std::nullopt, here);
  // Counts every regular file in the autostart folder, so a leftover under another name would show
  // up too.
  EXPECT_EQ(QDir(QFileInfo(entry).absolutePath()).entryList(QDir::Files).size(), 1);
  EXPECT_TRUE(test::read_text(entry).contains(QStringLiteral("Exec=\"") + QCoreApplication::applicationFilePath()));

  autostart::set_enabled(false, std::nullopt, here);
  EXPECT_FALSE(QFileInfo::exists(entry));

  // A path a desktop entry cannot hold is refused and leaves nothing behind.
  EXPECT_THROW(autostart::set_enabled(true, QStringLiteral("/tmp/a\nb"), here), AutoStartError);
  // The entry was removed just before, so a file found here could only come from the refused call.
  EXPECT_FALSE(QFileInfo::exists(entry));

  if (saved.isNull()) {
    qunsetenv("XDG_CONFIG_HOME");
  } else {
    qputenv("XDG_CONFIG_HOME", saved);
  }
  // Off Windows these calls report that they had no effect, by an empty result or false, rather
  // than throwing.
  EXPECT_EQ(here.https_handler_prog_id(), std::nullopt);
  EXPECT_FALSE(here.set_execution_state(ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
  EXPECT_FALSE(here.shutdown_block(42, QStringLiteral("reason")));
}

// The path is wrapped in double quotes so that spaces do not split it, and quotes inside it are
// dropped, not escaped: od"d becomes odd.
TEST(Autostart, LaunchCommandQuotesThePath) {
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("C:\\Program Files\\Velmora\\velmora.exe"),
       QStringLiteral("\"C:\\Program Files\\Velmora\\velmora.exe\"")},
      {QStringLiteral("C:\\od\"d\\v\"elmora.exe"), QStringLiteral("\"C:\\odd\\velmora.exe\"")},
      {QStringLiteral("/opt/velmora/bin/velmora"), QStringLiteral("\"/opt/velmora/bin/velmora\"")},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(autostart::launch_command(path), expected);
  EXPECT_EQ(autostart::launch_command(),
            QLatin1Char('"') + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + QLatin1Char('"'));
}

TEST(ShellIntegration, TaskbarIdentityIsSetOnWindowsOnly) {
  FakeWindows windows;
  set_windows_taskbar_identity(windows);
  EXPECT_EQ(windows.taskbar_identity, QStringLiteral("VelmoraWorks.Ferrowin"));
  // The current platform has no identity to read back, so the check is only that the call is
  // harmless there.
  EXPECT_NO_THROW(set_windows_taskbar_identity(Platform::current()));
}

// Lookup order, shown by adding files one at a time: the icon below bin wins whenever it exists,
// the one below share is used only without it, and with neither the result is still the bin path,
// although no such file exists.
TEST(ShellIntegration, IconIsFoundBesideOrBelowShare) {
  test::TempDir dir;
  const QString bin = dir.file(QStringLiteral("bin"));
  QDir().mkpath(bin);
  const QString beside = dir.file(QStringLiteral("bin/velmora/assets/velmora_downloader.png"));
  const QString shared = dir.file(QStringLiteral("share/velmora/assets/velmora_downloader.png"));

  EXPECT_EQ(icon_path(bin), beside);  // nothing installed: the primary location
  test::write_text(shared, QStringLiteral("png"));
  EXPECT_EQ(icon_path(bin), shared);
  test::write_text(beside, QStringLiteral("png"));
  EXPECT_EQ(icon_path(bin), beside);
}

// In these rows the first expected flag is true when checking on launch is enabled or the engine
// is missing, and the second when the update mode is anything but "off". So {false, "notify",
// engine missing} gives {true, true}.
TEST(Startup, LaunchChecks) {
  struct Case {
    bool check_on_launch;
    QString update_mode;
    bool engine_present;
    LaunchChecks expected;
  };
  const std::vector<Case> cases = {
      {true, QStringLiteral("automatic"), true, {true, true}},
      {true, QStringLiteral("off"), false, {true, false}},
      {false, QStringLiteral("notify"), false, {true, true}},  // a missing engine is always offered
      {false, QStringLiteral("off"), true, {false, false}},
  };
  for (const auto& c : cases) {
    Settings s = Settings::defaults();
    s.check_for_updates_on_launch = c.check_on_launch;
    s.application_update_mode = c.update_mode;
    EXPECT_EQ(plan_launch_checks(s, c.engine_present), c.expected) << c.check_on_launch << " " << c.engine_present;
  }
}

// An empty optional means the switch was absent and this is a normal launch; an empty list means
// sidecar mode without arguments. The switch must match a whole argument, and only its first
// occurrence is removed, so a later one is passed on in its original order.
TEST(Sidecar, SwitchIsFoundAnywhereAndRemovedOnce) {
  using Args = std::vector<std::string>;
  const std::vector<std::pair<Args, std::optional<Args>>> cases = {
      {{}, std::nullopt},
      {{"-platform", "offscreen"}, std::nullopt},
      {{"--streamlink-sidecarx"}, std::nullopt},
      {{"--streamlink-sidecar"}, Args{}},
      {{"--streamlink-sidecar", "--version"}, Args{"--version"}},
      {{"--version", "--streamlink-sidecar"}, Args{"--version"}},
      {{"-o", "x.ts", "--streamlink-sidecar", "url", "best"}, Args{"-o", "x.ts", "url", "best"}},
      {{"--streamlink-sidecar", "a", "--streamlink-sidecar"}, Args{"a", "--streamlink-sidecar"}},
  };
  for (const auto& [arguments, expected] : cases) EXPECT_EQ(streamlink_sidecar_arguments(arguments), expected);
}

TEST(Sidecar, StreamlinkBesideTheProgramWins) {
  test::TempDir dir;
  const QString beside = dir.file(QStringLiteral("streamlink"));
  test::write_text(beside, QStringLiteral("#!/bin/sh\n"));
  // Not executable: not a program, so the search path decides.
  const std::string on_path = find_streamlink(dir.path().toStdString());
  EXPECT_NE(on_path, beside.toStdString());
  // Compared with the search function's own answer, so the test does not depend on where
  // streamlink is installed.
  EXPECT_EQ(QString::fromStdString(on_path), find_on_search_path(QStringLiteral("streamlink")));

  // Only the permissions change, not the content, so the execute bit alone decides that the file
  // beside the program is now chosen.
  QFile::setPermissions(beside, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  EXPECT_EQ(find_streamlink(dir.path().toStdString()), beside.toStdString());
}

}  // namespace
}  // namespace velmora
