/*
 * Checks how a browser is chosen for cookies and for the verification window, and how the window's
 * command line and the engine's cookie argument are built from that choice. The Browsers fixture
 * points environment variables into a temp folder, where tests write small placeholder files at
 * the places a browser would use; the helpers then report what they find there. FakePlatform adds
 * the one registry answer that names the default browser. Within a test the order matters, because
 * files made earlier stay and change the later results. Commands are compared as lists and no
 * browser is started.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "app/platform.h"
#include "base/errors.h"
#include "engine/browser_auth.h"
#include "fake_yt_dlp.h"
#include "support.h"

namespace velmora {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// Answers the HTTPS handler question like a Windows registry would.
class FakePlatform final : public Platform {
 public:
  // An empty optional stands for a user without a recorded HTTPS choice.
  explicit FakePlatform(std::optional<QString> prog_id) : prog_id_(std::move(prog_id)) {}
  // Claims Windows on whatever system the tests run, so the registry lookup can be tested on Linux
  // too.
  bool is_windows() const override { return true; }
  void set_taskbar_identity(const QString&) override {}
  // Answers for one key and one value name. A lookup of anything else gets nothing, so code that
  // asked for the wrong entry would find no default browser and fail the tests.
  std::optional<QString> read_user_registry_text(const QString& key, const QString& value) const override {
    if (key == HTTPS_USER_CHOICE_KEY && value == QLatin1String("ProgId")) return prog_id_;
    return std::nullopt;
  }
  // This and the overrides below just complete the interface: writes are dropped and requests
  // report false.
  void write_user_registry_text(const QString&, const QString&, const QString&) override {}
  void delete_user_registry_value(const QString&, const QString&) override {}
  bool set_execution_state(std::uint32_t) override { return false; }
  bool shutdown_block(std::uintptr_t, const QString&) override { return false; }
  bool shutdown_unblock(std::uintptr_t) override { return false; }

 private:
  std::optional<QString> prog_id_;
};

// A Windows-like user profile: the four folder variables point into one temp folder.
class Browsers : public ::testing::Test {
 protected:
  // Only the variables are set here; the folders do not exist until a test writes a file into
  // them, so each test starts without a browser.
  Browsers() {
    env_.set("LOCALAPPDATA", dir_.file(QStringLiteral("Local")));
    env_.set("APPDATA", dir_.file(QStringLiteral("Roaming")));
    env_.set("PROGRAMFILES", dir_.file(QStringLiteral("Program Files")));
    env_.set("PROGRAMFILES(X86)", dir_.file(QStringLiteral("Program Files (x86)")));
    // Replaces the search path instead of extending it, so programs installed on the test machine
    // stay out of the results.
    env_.set("PATH", dir_.file(QStringLiteral("bin")));
    // Off Windows the per-user locations below the home folder count too.
    env_.set("HOME", dir_.file(QStringLiteral("home")));
  }
  // Adds the execute bit, which the search path lookup on Linux asks for; a file from make() alone
  // is not taken for a program there.
  QString make_program(const QString& relative) {
    const QString path = make(relative);
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
  }
  // The content is a dummy: the helpers tested here go by a file's presence, not by what it holds.
  // Missing parent folders are left to write_text.
  QString make(const QString& relative) {
    write_text(dir_.file(relative), QStringLiteral("x"));
    return dir_.file(relative);
  }

  // Declared before env_, so it is destroyed after it: the variables have their old values back
  // before the folder goes away.
  TempDir dir_;
  ScopedEnv env_;
};

TEST(DefaultBrowser, ProgIdMarkersDecideInOrder) {
  struct Case {
    std::optional<QString> prog_id;
    std::optional<QString> expected;
  };
  // A ProgId is searched for known parts, not compared as a whole, so
  // "FirefoxURL-308046B0AF4A39CB" still gives firefox. "operagxstable" shows that case and the
  // space do not matter. "FirefoxChromeBridge" holds two markers, and firefox wins because it is
  // tested before chrome. An unknown or missing id gives no browser.
  const std::vector<Case> cases = {
      {QStringLiteral("MSEdgeHTM"), QStringLiteral("edge")},
      {QStringLiteral("ChromeHTML"), QStringLiteral("chrome")},
      {QStringLiteral("FirefoxURL-308046B0AF4A39CB"), QStringLiteral("firefox")},
      {QStringLiteral("Opera GXStable"), QStringLiteral("opera_gx")},
      {QStringLiteral("operagxstable"), QStringLiteral("opera_gx")},
      {QStringLiteral("BraveHTML"), QStringLiteral("brave")},
      {QStringLiteral("VivaldiHTM.ABC"), QStringLiteral("vivaldi")},
      {QStringLiteral("FirefoxChromeBridge"), QStringLiteral("firefox")},
      {QStringLiteral("IE.HTTPS"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_default_browser(FakePlatform(c.prog_id)), c.expected) << c.prog_id.value_or("-").toStdString();
  }
}

TEST_F(Browsers, CookieStoresAndChoicesResolveToUsableBrowsers) {
  // Without any cookie store even "auto" ends at "none", although Firefox is the default browser.
  EXPECT_TRUE(available_cookie_browsers().isEmpty());
  EXPECT_EQ(resolve_cookie_browser(QStringLiteral("auto"), FakePlatform(QStringLiteral("FirefoxURL"))),
            QStringLiteral("none"));
  // Two layouts are covered: cookies in a Network subfolder of a numbered profile, and cookies
  // directly in the Default profile.
  make(QStringLiteral("Local/Google/Chrome/User Data/Profile 1/Network/Cookies"));
  make(QStringLiteral("Local/Vivaldi/User Data/Default/Cookies"));
  make(QStringLiteral("Roaming/Mozilla/Firefox/Profiles/abc.default/places.sqlite"));  // no cookies there
  EXPECT_EQ(available_cookie_browsers(), (QStringList{QStringLiteral("chrome"), QStringLiteral("vivaldi")}));

  // These have names because Case keeps plain pointers, which must stay valid for the whole loop.
  const FakePlatform firefox_default(QStringLiteral("FirefoxURL"));
  const FakePlatform vivaldi_default(QStringLiteral("VivaldiHTM"));
  struct Case {
    QString choice;
    const Platform* platform;
    QString expected;
  };
  // "auto" wants Firefox, which has no cookies yet, and falls back to chrome, the first store in
  // the list. An empty choice acts like "auto" and finds vivaldi. Names are trimmed and matched
  // without regard to case. A browser named outright gets no fallback: brave without cookies and
  // the unknown safari both give "none".
  for (const Case& c : {Case{QStringLiteral("auto"), &firefox_default, QStringLiteral("chrome")},
                        Case{QString(), &vivaldi_default, QStringLiteral("vivaldi")},
                        Case{QStringLiteral(" Chrome "), &firefox_default, QStringLiteral("chrome")},
                        Case{QStringLiteral("brave"), &firefox_default, QStringLiteral("none")},
                        Case{QStringLiteral("none"), &vivaldi_default, QStringLiteral("none")},
                        Case{QStringLiteral("safari"), &vivaldi_default, QStringLiteral("none")}}) {
    EXPECT_EQ(resolve_cookie_browser(c.choice, *c.platform), c.expected) << c.choice.toStdString();
  }
  // The same call gave chrome in the first case above; now that Firefox has a cookie store, the
  // default browser wins.
  make(QStringLiteral("Roaming/Mozilla/Firefox/Profiles/abc.default/cookies.sqlite"));
  EXPECT_EQ(resolve_cookie_browser(QStringLiteral("auto"), firefox_default), QStringLiteral("firefox"));
}

TEST_F(Browsers, ExecutablesAreFoundInTableOrderThenOnTheSearchPath) {
  EXPECT_FALSE(browser_executable(QStringLiteral("edge")).has_value());
  // Written with make(), without an execute bit: in the install folders the file's presence is
  // enough.
  const QString edge_64 = make(QStringLiteral("Program Files/Microsoft/Edge/Application/msedge.exe"));
  EXPECT_EQ(browser_executable(QStringLiteral("edge")), edge_64);
  // Both Edge copies now exist, and the result moves to this one because its location comes
  // earlier in the table.
  const QString edge_32 = make(QStringLiteral("Program Files (x86)/Microsoft/Edge/Application/msedge.exe"));
  EXPECT_EQ(browser_executable(QStringLiteral("EDGE")), edge_32);
  const QString opera = make(QStringLiteral("Local/Programs/Opera GX/opera.exe"));
  EXPECT_EQ(browser_executable(QStringLiteral("opera_gx")), opera);

  // Firefox exists in the PATH folder alone and in none of the install folders, so finding it
  // proves the fallback to the search path.
  const QString on_path = make(QStringLiteral("bin/firefox.exe"));
  QFile::setPermissions(on_path, QFile::permissions(on_path) | QFileDevice::ExeOwner);
  EXPECT_EQ(browser_executable(QStringLiteral("firefox")), on_path);
  EXPECT_FALSE(browser_executable(QStringLiteral("netscape")).has_value());
  // The list keeps a fixed order and not the order of creation: opera_gx was made before firefox
  // but comes after it.
  EXPECT_EQ(available_verification_browsers(),
            (QStringList{QStringLiteral("edge"), QStringLiteral("firefox"), QStringLiteral("opera_gx")}));

  // Chrome is the default here but not installed, so "auto" takes edge, the first browser
  // available. Asking for chrome by name gives "none" instead of a substitute.
  const FakePlatform chrome_default(QStringLiteral("ChromeHTML"));
  EXPECT_EQ(resolve_verification_browser(QStringLiteral("auto"), chrome_default), QStringLiteral("edge"));
  EXPECT_EQ(resolve_verification_browser(QStringLiteral("auto"), FakePlatform(QStringLiteral("FirefoxURL"))),
            QStringLiteral("firefox"));
  EXPECT_EQ(resolve_verification_browser(QStringLiteral("Opera_GX"), chrome_default), QStringLiteral("opera_gx"));
  EXPECT_EQ(resolve_verification_browser(QStringLiteral("chrome"), chrome_default), QStringLiteral("none"));
}

TEST_F(Browsers, LinuxBrowsersAreFoundInTheUsersFoldersAndOnTheSearchPath) {
  if (Platform::current().is_windows()) GTEST_SKIP() << "Linux locations";
  // The files are written in another order than the expected list, which again follows the fixed
  // browser order. Chromium has no entry of its own: its cookies count as chrome.
  make(QStringLiteral("home/.config/BraveSoftware/Brave-Browser/Default/Cookies"));
  make(QStringLiteral("home/.mozilla/firefox/abc.default-release/cookies.sqlite"));
  make(QStringLiteral("home/.config/chromium/Default/Network/Cookies"));
  EXPECT_EQ(available_cookie_browsers(),
            (QStringList{QStringLiteral("chrome"), QStringLiteral("firefox"), QStringLiteral("brave")}));

  // chromium stands in for chrome here as well. vivaldi lies in ~/.local/bin, which is not on the
  // PATH set by the fixture, so it is found through the home folder.
  const QString chromium = make_program(QStringLiteral("bin/chromium"));
  const QString vivaldi = make_program(QStringLiteral("home/.local/bin/vivaldi"));
  const QString edge = make_program(QStringLiteral("bin/microsoft-edge-stable"));
  make(QStringLiteral("bin/firefox"));  // not executable: not a program
  EXPECT_EQ(browser_executable(QStringLiteral("chrome")), chromium);
  EXPECT_EQ(browser_executable(QStringLiteral("vivaldi")), vivaldi);
  EXPECT_EQ(available_verification_browsers(),
            (QStringList{QStringLiteral("chrome"), QStringLiteral("edge"), QStringLiteral("vivaldi")}));
  EXPECT_EQ(resolve_verification_browser(QStringLiteral("auto")), QStringLiteral("chrome"));

  // The verification window gets its own profile below the data folder.
  const QString root = dir_.file(QStringLiteral("data/youtube-verification"));
  const QString profile = verification_profile_path(root, QStringLiteral("edge"));
  const QStringList command =
      verification_browser_command(QStringLiteral("edge"), profile, QStringLiteral("https://youtu.be/abcDEF12345"));
  EXPECT_EQ(command.first(), edge);
  EXPECT_TRUE(command.contains(QStringLiteral("--user-data-dir=") + root + QStringLiteral("/edge")));
  // The "--" ends the options, so the browser takes what follows as an address even if it began
  // with a dash.
  EXPECT_EQ(command.mid(command.size() - 2),
            (QStringList{QStringLiteral("--"), QStringLiteral("https://youtu.be/abcDEF12345")}));
}

TEST_F(Browsers, VerificationCommandsOpenOnlyWebAddressesInTheIsolatedProfile) {
  const QString chrome = make(QStringLiteral("Local/Google/Chrome/Application/chrome.exe"));
  const QString firefox = make(QStringLiteral("Program Files/Mozilla Firefox/firefox.exe"));
  const QString opera = make(QStringLiteral("Program Files (x86)/Opera GX/opera.exe"));
  const QString root = dir_.file(QStringLiteral("data/youtube-verification"));
  const QString link = QStringLiteral("https://www.youtube.com/watch?v=abcDEF12345");

  // The name is trimmed and lowercased before it becomes a folder, so " Chrome " and "chrome"
  // share one profile and one sign-in.
  const QString chrome_profile = verification_profile_path(root, QStringLiteral(" Chrome "));
  EXPECT_EQ(chrome_profile, root + QStringLiteral("/chrome"));
  // The complete list is compared, so a new, dropped or moved option shows up here.
  // --user-data-dir is what separates this window from the user's everyday profile.
  EXPECT_EQ(verification_browser_command(QStringLiteral("chrome"), chrome_profile, link),
            (QStringList{chrome, QStringLiteral("--user-data-dir=") + chrome_profile, QStringLiteral("--no-first-run"),
                         QStringLiteral("--no-default-browser-check"), QStringLiteral("--profile-directory=Default"),
                         QStringLiteral("--new-window"), QStringLiteral("--"), link}));
  // The test did not create this folder, so one of the two helpers called above has to.
  EXPECT_TRUE(QFileInfo(chrome_profile).isDir());

  const QString firefox_profile = verification_profile_path(root, QStringLiteral("firefox"));
  // Firefox gets single-dash options and no "--" before the address. The address must therefore
  // not start with a dash, which the conversion checked in the loop below ensures.
  EXPECT_EQ(verification_browser_command(QStringLiteral("firefox"), firefox_profile, link),
            (QStringList{firefox, QStringLiteral("-no-remote"), QStringLiteral("-profile"), firefox_profile,
                         QStringLiteral("-new-window"), link}));

  const QString opera_profile = verification_profile_path(root, QStringLiteral("opera_gx"));
  const QStringList opera_command = verification_browser_command(QStringLiteral("opera_gx"), opera_profile, link);
  EXPECT_EQ(opera_command.first(), opera);
  // For Opera GX the given folder is itself the profile, without a Default subfolder; the cookie
  // argument for opera_gx leaves out "/Default" in the same way.
  EXPECT_FALSE(opera_command.contains(QStringLiteral("--profile-directory=Default")));

  struct Case {
    QString given;
    QString opened;
  };
  // Text that is no web address turns into a YouTube search, so neither an option nor a file:
  // address reaches the browser as such. In "Artist & Title" the "&" has to become %26, or the
  // search would end at "Artist". Empty input opens the start page.
  for (const Case& c :
       {Case{QStringLiteral("--disable-web-security"),
             QStringLiteral("https://www.youtube.com/results?search_query=--disable-web-security")},
        Case{QStringLiteral("Artist & Title"),
             QStringLiteral("https://www.youtube.com/results?search_query=Artist%20%26%20Title")},
        Case{QStringLiteral("file:///etc/passwd"),
             QStringLiteral("https://www.youtube.com/results?search_query=file%3A%2F%2F%2Fetc%2Fpasswd")},
        Case{QString(), QStringLiteral("https://www.youtube.com/")}}) {
    EXPECT_EQ(verification_browser_command(QStringLiteral("chrome"), chrome_profile, c.given).last(), c.opened)
        << c.given.toStdString();
    EXPECT_EQ(verification_browser_command(QStringLiteral("firefox"), firefox_profile, c.given).last(), c.opened);
  }

  // No Brave program was made in this test, so building the command must throw. The message is the
  // German text with the display name "Brave", not the internal "brave".
  try {
    verification_browser_command(QStringLiteral("brave"), verification_profile_path(root, QStringLiteral("brave")),
                                 link);
    ADD_FAILURE();
  } catch (const NotFound& error) {
    EXPECT_EQ(error.message(), QStringLiteral("Brave ist nicht installiert."));
  }
}

TEST_F(Browsers, IsolatedProfilesCountAsSignedInOnceTheyHoldCookies) {
  const QString root = dir_.file(QStringLiteral("youtube-verification"));
  const QString chrome = verification_profile_path(root, QStringLiteral("chrome"));
  const QString firefox = verification_profile_path(root, QStringLiteral("firefox"));
  EXPECT_FALSE(verification_cookie_store_exists(QStringLiteral("chrome"), chrome));
  // The journal file alone is not a store: the name has to be exactly "Cookies".
  write_text(chrome + QStringLiteral("/Default/Network/Cookies-journal"), QStringLiteral("x"));
  EXPECT_FALSE(verification_cookie_store_exists(QStringLiteral("chrome"), chrome));
  write_text(chrome + QStringLiteral("/Default/Network/Cookies"), QStringLiteral("x"));
  EXPECT_TRUE(verification_cookie_store_exists(QStringLiteral("chrome"), chrome));

  // Firefox keeps its cookies directly in the profile folder, so a file one level deeper does not
  // count.
  write_text(firefox + QStringLiteral("/sub/cookies.sqlite"), QStringLiteral("x"));
  EXPECT_FALSE(verification_cookie_store_exists(QStringLiteral("firefox"), firefox));
  write_text(firefox + QStringLiteral("/cookies.sqlite"), QStringLiteral("x"));
  EXPECT_TRUE(verification_cookie_store_exists(QStringLiteral("Firefox"), firefox));
}

TEST_F(Browsers, EngineCookieSpecificationsAndDisplayNames) {
  const QString profile = dir_.file(QStringLiteral("youtube-verification/x"));
  struct Case {
    QString browser;
    QString profile;
    QString expected;
  };
  // The form is "name:path". Chrome's folder holds several profiles, so "/Default" is added;
  // Firefox and Opera GX use the folder itself. The engine knows Opera GX as "opera", so without
  // an isolated profile the GX folder below APPDATA must be named, or it would look in the regular
  // Opera's place. The other browsers then get by with the bare name.
  for (const Case& c :
       {Case{QStringLiteral("chrome"), profile, QStringLiteral("chrome:") + profile + QStringLiteral("/Default")},
        Case{QStringLiteral("chrome"), QString(), QStringLiteral("chrome")},
        Case{QStringLiteral("Edge"), QString(), QStringLiteral("edge")},
        Case{QStringLiteral("firefox"), profile, QStringLiteral("firefox:") + profile},
        Case{QStringLiteral("firefox"), QString(), QStringLiteral("firefox")},
        Case{QStringLiteral("opera_gx"), profile, QStringLiteral("opera:") + profile},
        Case{QStringLiteral("opera_gx"), QString(),
             QStringLiteral("opera:") + dir_.file(QStringLiteral("Roaming/Opera Software/Opera GX Stable"))}}) {
    EXPECT_EQ(yt_dlp_browser_spec(c.browser, c.profile), c.expected) << c.browser.toStdString();
  }
  EXPECT_EQ(browser_display_name(QStringLiteral(" OPERA_GX ")), QStringLiteral("Opera GX"));
  EXPECT_EQ(browser_display_name(QStringLiteral("edge")), QStringLiteral("Microsoft Edge"));
  // Empty, "none" and unknown names share the German label for no browser, so a stale setting
  // still shows a readable text.
  for (const QString& other : {QString(), QStringLiteral("none"), QStringLiteral("safari")}) {
    EXPECT_EQ(browser_display_name(other), QStringLiteral("Keiner"));
  }
}

}  // namespace
}  // namespace velmora
