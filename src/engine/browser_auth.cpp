/*
 * Finds installed browsers and their cookie stores, builds the command that opens a web link in a
 * separate browser profile, and writes the browser argument from which yt-dlp reads cookies. A
 * browser name is folded to a key and looked up in BROWSERS; off Windows the same key also leads
 * to a row of LINUX_BROWSERS. The two resolvers turn a choice into a key or "none", one by asking
 * for a cookie store, the other for a program. The command, the cookie store check and the yt-dlp
 * argument must agree on where a browser keeps its data inside the profile folder. No result is
 * kept between calls, so a browser installed meanwhile is found by the next one.
 */
#include "engine/browser_auth.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <array>

#include "app/platform.h"
#include "base/errors.h"
#include "base/process.h"
#include "base/text.h"

namespace velmora {
namespace {

const QString NO_BROWSER = QStringLiteral("none");
const QString AUTO = QStringLiteral("auto");

// Each value stands for one Windows environment variable, which base_folder reads when a path is
// needed.
enum class Base { local_app_data, app_data, program_files, program_files_x86 };

struct Candidate {
  Base base;
  const char* relative;
};

// One supported browser. The key is the identifier used throughout: it is compared with folded
// input, so it must be written in lower case, and it links to the row in LINUX_BROWSERS.
struct BrowserInfo {
  const char* key;
  const char* display_name;
  // Looked up on the search path only after none of the candidates exists.
  const char* executable;
  Base store_base;
  // The folder above the profiles, not a profile itself: the cookie files are looked for in its
  // direct sub-folders.
  const char* store_root;
  bool firefox_store;  // "cookies.sqlite" instead of the Chromium cookie files
  // Tried in this order, and the first existing file wins.
  std::array<Candidate, 3> candidates;
};

// The order matters beyond lookup: the lists of available browsers follow it, and "auto" takes the
// first entry when the default browser is unknown or unusable. With Edge and Firefox both present,
// that gives "edge".
const std::array<BrowserInfo, 6> BROWSERS{{
    {"chrome",
     "Google Chrome",
     "chrome.exe",
     Base::local_app_data,
     "Google/Chrome/User Data",
     false,
     {{{Base::local_app_data, "Google/Chrome/Application/chrome.exe"},
       {Base::program_files, "Google/Chrome/Application/chrome.exe"},
       {Base::program_files_x86, "Google/Chrome/Application/chrome.exe"}}}},
    {"edge",
     "Microsoft Edge",
     "msedge.exe",
     Base::local_app_data,
     "Microsoft/Edge/User Data",
     false,
     {{{Base::program_files_x86, "Microsoft/Edge/Application/msedge.exe"},
       {Base::program_files, "Microsoft/Edge/Application/msedge.exe"},
       {Base::local_app_data, "Microsoft/Edge/Application/msedge.exe"}}}},
    {"firefox",
     "Mozilla Firefox",
     "firefox.exe",
     Base::app_data,
     "Mozilla/Firefox/Profiles",
     true,
     {{{Base::program_files, "Mozilla Firefox/firefox.exe"},
       {Base::program_files_x86, "Mozilla Firefox/firefox.exe"},
       {Base::local_app_data, "Mozilla Firefox/firefox.exe"}}}},
    {"brave",
     "Brave",
     "brave.exe",
     Base::local_app_data,
     "BraveSoftware/Brave-Browser/User Data",
     false,
     {{{Base::program_files, "BraveSoftware/Brave-Browser/Application/brave.exe"},
       {Base::program_files_x86, "BraveSoftware/Brave-Browser/Application/brave.exe"},
       {Base::local_app_data, "BraveSoftware/Brave-Browser/Application/brave.exe"}}}},
    {"opera_gx",
     "Opera GX",
     "opera.exe",
     Base::app_data,
     "Opera Software/Opera GX Stable",
     false,
     {{{Base::local_app_data, "Programs/Opera GX/opera.exe"},
       {Base::program_files, "Opera GX/opera.exe"},
       {Base::program_files_x86, "Opera GX/opera.exe"}}}},
    {"vivaldi",
     "Vivaldi",
     "vivaldi.exe",
     Base::local_app_data,
     "Vivaldi/User Data",
     false,
     {{{Base::local_app_data, "Vivaldi/Application/vivaldi.exe"},
       {Base::program_files, "Vivaldi/Application/vivaldi.exe"},
       {Base::program_files_x86, "Vivaldi/Application/vivaldi.exe"}}}},
}};

// Where the browsers live for a user of a Linux desktop: cookie stores below
// the home folder, programs under their distribution names. Chromium shares
// Chrome's key: the engine reads both stores the same way.
struct LinuxBrowserInfo {
  const char* key;
  // Unused slots are null here and in the program names, so a loop must test each entry before
  // making a string of it.
  std::array<const char*, 2> store_roots;  // below the home folder
  std::array<const char*, 4> executables;  // names in ~/.local/bin and on the search path
};

const std::array<LinuxBrowserInfo, 5> LINUX_BROWSERS{{
    {"chrome",
     {".config/google-chrome", ".config/chromium"},
     {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"}},
    {"edge", {".config/microsoft-edge", nullptr}, {"microsoft-edge-stable", "microsoft-edge", nullptr, nullptr}},
    {"firefox",
     {".mozilla/firefox", "snap/firefox/common/.mozilla/firefox"},
     {"firefox", "firefox-esr", nullptr, nullptr}},
    {"brave", {".config/BraveSoftware/Brave-Browser", nullptr}, {"brave-browser", "brave", nullptr, nullptr}},
    {"vivaldi", {".config/vivaldi", nullptr}, {"vivaldi-stable", "vivaldi", nullptr, nullptr}},
}};

// Gives null for a key without a Linux row, such as "opera_gx"; such a browser is then found only
// through the Windows folders and its executable name.
const LinuxBrowserInfo* find_linux_browser(const char* key) {
  for (const LinuxBrowserInfo& info : LINUX_BROWSERS) {
    if (qstrcmp(info.key, key) == 0) return &info;
  }
  return nullptr;
}

// Off Windows the per-user locations above count too; the Windows folders
// stay, as they are empty when their variables are unset.
bool uses_linux_locations() {
  return !Platform::current().is_windows();
}

struct Marker {
  const char* text;
  const char* key;
};
// Searched as parts of a case-folded ProgID, so the texts must be in lower case. The first match
// wins, which means a more general text placed earlier would hide a later one.
constexpr std::array<Marker, 8> DEFAULT_BROWSER_MARKERS{{{"firefox", "firefox"},
                                                         {"chrome", "chrome"},
                                                         {"msedge", "edge"},
                                                         {"edge", "edge"},
                                                         {"brave", "brave"},
                                                         {"operagx", "opera_gx"},
                                                         {"opera gx", "opera_gx"},
                                                         {"vivaldi", "vivaldi"}}};

// The one normal form for browser names: " Chrome " becomes "chrome". Lookups and comparisons rely
// on it, so a name from outside must pass through here before it is compared with a key.
QString key_of(const QString& value) {
  return case_fold(value.trimmed());
}

const BrowserInfo* find_browser(const QString& browser) {
  const QString key = key_of(browser);
  for (const BrowserInfo& info : BROWSERS) {
    if (key == QLatin1String(info.key)) return &info;
  }
  return nullptr;
}

// The Windows folder variable; empty when unset (the path then counts as absent).
QString base_folder(Base base) {
  switch (base) {
    case Base::local_app_data:
      return qEnvironmentVariable("LOCALAPPDATA");
    case Base::app_data:
      return qEnvironmentVariable("APPDATA");
    case Base::program_files:
      return qEnvironmentVariable("PROGRAMFILES");
    case Base::program_files_x86:
      return qEnvironmentVariable("PROGRAMFILES(X86)");
  }
  return QString();
}

// An unset variable has to end here with an empty path. QDir reads an empty folder as the current
// directory, so the relative part would otherwise be searched for below wherever the program was
// started.
QString under(Base base, const char* relative) {
  const QString folder = base_folder(base);
  if (folder.isEmpty()) return QString();
  return QDir(folder).filePath(QString::fromUtf8(relative));
}

// Whether a direct sub-folder of `root` holds one of `files`.
bool sub_folder_holds(const QString& root, const QStringList& files) {
  if (root.isEmpty()) return false;
  const QDir dir(root);
  if (!dir.exists()) return false;
  // Looks exactly one level down, since each profile has its own sub-folder; a file name may
  // itself contain a folder. For Chrome, "User Data" with the sub-folder "Default" and the file
  // "Network/Cookies" tests "User Data/Default/Network/Cookies".
  for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
    for (const QString& file : files) {
      if (QFileInfo(dir.filePath(sub + QLatin1Char('/') + file)).isFile()) return true;
    }
  }
  return false;
}

// Searches the whole tree below the folder and stops at the first hit. The name must match
// exactly, including its case; a missing folder counts as not holding the file.
bool holds_file_named(const QString& folder, const QString& name) {
  const QDir dir(folder);
  if (!dir.exists()) return false;
  for (const QFileInfo& entry : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
    if (entry.isFile() && entry.fileName() == name) return true;
    // Linked folders are not entered: a link back to a parent folder would make the recursion
    // endless.
    if (entry.isDir() && !entry.isSymLink() && holds_file_named(entry.filePath(), name)) return true;
  }
  return false;
}

// Only a web address may reach the browser's command line: anything else
// could be read as a switch or open a local file. A search text becomes the
// YouTube results page for it.
QString safe_verification_link(const QString& link) {
  const QString text = link.trimmed();
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty() &&
      text.startsWith(scheme, Qt::CaseInsensitive)) {
    return url.toString(QUrl::FullyEncoded);
  }
  if (text.isEmpty()) return QStringLiteral("https://www.youtube.com/");
  // Encoding keeps the text inside the one query parameter: "lofi & jazz" becomes
  // "lofi%20%26%20jazz", where a bare "&" would begin a second parameter.
  return QStringLiteral("https://www.youtube.com/results?search_query=") +
         QString::fromLatin1(QUrl::toPercentEncoding(text));
}

}  // namespace

// Works on the folded text, so "ChromeHTML" is searched as "chromehtml" and gives "chrome". No
// value means that the default browser is not one of those known here.
std::optional<QString> browser_from_prog_id(const QString& prog_id) {
  const QString folded = case_fold(prog_id);
  for (const Marker& marker : DEFAULT_BROWSER_MARKERS) {
    if (folded.contains(QLatin1String(marker.text))) return QString::fromLatin1(marker.key);
  }
  return std::nullopt;
}

std::optional<QString> windows_default_browser(const Platform& platform) {
  try {
    const auto prog_id = platform.https_handler_prog_id();
    if (!prog_id) return std::nullopt;
    return browser_from_prog_id(*prog_id);
  } catch (...) {
    // A failed query counts as an unknown default, so that "auto" can still fall back to the
    // available browsers.
    return std::nullopt;
  }
}

std::optional<QString> windows_default_browser() {
  return windows_default_browser(Platform::current());
}

// Tells only that a cookie file exists, not that it can be read or holds a session. An unknown
// name gives false.
bool browser_cookie_store_exists(const QString& browser) {
  const BrowserInfo* info = find_browser(browser);
  if (!info) return false;
  // Chromium browsers may keep the file in "Network" or directly in the profile folder, so both
  // places are tried.
  const QStringList files = info->firefox_store
                                ? QStringList{QStringLiteral("cookies.sqlite")}
                                : QStringList{QStringLiteral("Network/Cookies"), QStringLiteral("Cookies")};
  if (sub_folder_holds(under(info->store_base, info->store_root), files)) return true;
  const LinuxBrowserInfo* linux_info = uses_linux_locations() ? find_linux_browser(info->key) : nullptr;
  if (!linux_info) return false;
  const QDir home(QDir::homePath());
  for (const char* root : linux_info->store_roots) {
    if (root && sub_folder_holds(home.filePath(QString::fromLatin1(root)), files)) return true;
  }
  return false;
}

QStringList available_cookie_browsers() {
  QStringList keys;
  for (const BrowserInfo& info : BROWSERS) {
    if (browser_cookie_store_exists(QString::fromLatin1(info.key))) keys << QString::fromLatin1(info.key);
  }
  return keys;
}

// Goes from the Windows folders to the search path and then, off Windows, to the Linux program
// names. No value means an unknown key or a program that was not found.
std::optional<QString> browser_executable(const QString& browser) {
  const BrowserInfo* info = find_browser(browser);
  if (!info) return std::nullopt;
  for (const Candidate& candidate : info->candidates) {
    const QString path = under(candidate.base, candidate.relative);
    if (!path.isEmpty() && QFileInfo(path).isFile()) return path;
  }
  const QString found = find_on_search_path(QString::fromLatin1(info->executable));
  if (!found.isEmpty()) return found;
  const LinuxBrowserInfo* linux_info = uses_linux_locations() ? find_linux_browser(info->key) : nullptr;
  if (!linux_info) return std::nullopt;
  const QDir user_programs(QDir::home().filePath(QStringLiteral(".local/bin")));
  // The order of names outranks the place: each name is tried in ~/.local/bin and then on the
  // search path before the next one. A "google-chrome" on the search path therefore wins over a
  // "chromium" in ~/.local/bin.
  for (const char* name : linux_info->executables) {
    if (!name) continue;
    const QFileInfo own(user_programs.filePath(QString::fromLatin1(name)));
    if (own.isFile() && own.isExecutable()) return own.absoluteFilePath();
    const QString on_path = find_on_search_path(QString::fromLatin1(name));
    if (!on_path.isEmpty()) return on_path;
  }
  return std::nullopt;
}

QStringList available_verification_browsers() {
  QStringList keys;
  for (const BrowserInfo& info : BROWSERS) {
    if (browser_executable(QString::fromLatin1(info.key))) keys << QString::fromLatin1(info.key);
  }
  return keys;
}

// Gives a key whose cookie store existed at the time of the call, or "none". An empty choice
// counts as "auto".
QString resolve_cookie_browser(const QString& choice, const Platform& platform) {
  QString key = key_of(choice);
  if (key.isEmpty()) key = AUTO;
  if (key == NO_BROWSER) return NO_BROWSER;
  if (key == AUTO) {
    const auto preferred = windows_default_browser(platform);
    // The default browser is taken only if it has a cookie store; otherwise the first browser in
    // table order that has one is used.
    if (preferred && browser_cookie_store_exists(*preferred)) return *preferred;
    const QStringList available = available_cookie_browsers();
    return available.isEmpty() ? NO_BROWSER : available.first();
  }
  if (find_browser(key) && browser_cookie_store_exists(key)) return key;
  // A browser named explicitly is not replaced by another one, so cookies are never taken from a
  // browser the choice did not name.
  return NO_BROWSER;
}

QString resolve_cookie_browser(const QString& choice) {
  return resolve_cookie_browser(choice, Platform::current());
}

// Like resolve_cookie_browser, but asks for a program that can be started instead of a cookie
// store. The two can differ: a browser that was never run may have a program and no cookies.
// "none" needs no branch of its own, as it matches no table entry and falls through to the end.
QString resolve_verification_browser(const QString& choice, const Platform& platform) {
  QString key = key_of(choice);
  if (key.isEmpty()) key = AUTO;
  if (key == AUTO) {
    const auto preferred = windows_default_browser(platform);
    if (preferred && browser_executable(*preferred)) return *preferred;
    const QStringList available = available_verification_browsers();
    return available.isEmpty() ? NO_BROWSER : available.first();
  }
  if (browser_executable(key)) return key;
  return NO_BROWSER;
}

QString resolve_verification_browser(const QString& choice) {
  return resolve_verification_browser(choice, Platform::current());
}

QString browser_display_name(const QString& browser) {
  const BrowserInfo* info = find_browser(browser);
  return info ? QString::fromUtf8(info->display_name) : QStringLiteral("Keiner");
}

// Gives each key its own folder below the root, so that two browsers never share a profile. The
// folder is not created here; verification_browser_command does that.
QString verification_profile_path(const QString& root, const QString& browser) {
  return QDir::toNativeSeparators(QDir(root).filePath(key_of(browser)));
}

// Firefox uses the given folder itself as its profile, so its file lies directly in it. For the
// others the depth varies, for example "Default/Network/Cookies", so the whole tree is searched.
bool verification_cookie_store_exists(const QString& browser, const QString& profile) {
  if (key_of(browser) == QLatin1String("firefox")) {
    return QFileInfo(QDir(profile).filePath(QStringLiteral("cookies.sqlite"))).isFile();
  }
  return holds_file_named(profile, QStringLiteral("Cookies"));
}

// Gives the program first and its arguments after it, the split launch_verification_browser relies
// on. The program is looked up before the folder is made, so a missing browser leaves no empty
// profile behind.
QStringList verification_browser_command(const QString& browser, const QString& profile, const QString& link) {
  const QString key = key_of(browser);
  const auto executable = browser_executable(key);
  if (!executable) throw NotFound(browser_display_name(key) + QStringLiteral(" ist nicht installiert."));
  if (!QDir().mkpath(profile)) {
    throw FileError(QStringLiteral("Profilordner kann nicht angelegt werden: ") + QDir::toNativeSeparators(profile));
  }
  const QString address = safe_verification_link(link);
  const QString folder = QDir::toNativeSeparators(profile);
  if (key == QLatin1String("firefox")) {
    return {*executable, QStringLiteral("-no-remote"),  QStringLiteral("-profile"),
            folder,      QStringLiteral("-new-window"), address};
  }
  QStringList command{*executable, QStringLiteral("--user-data-dir=") + folder, QStringLiteral("--no-first-run"),
                      QStringLiteral("--no-default-browser-check")};
  // This fixes the profile to the sub-folder "Default", the one yt_dlp_browser_spec later names.
  // Opera GX gets no such switch, and its argument there names the folder itself; the two places
  // must change together.
  if (key != QLatin1String("opera_gx")) command << QStringLiteral("--profile-directory=Default");
  // "--" ends the switches, so the address can never be read as one.
  command << QStringLiteral("--new-window") << QStringLiteral("--") << address;
  return command;
}

// Starts the browser detached, so it keeps running when this program ends, and gives its process
// id. Errors from building the command pass through to the caller unchanged.
qint64 launch_verification_browser(const QString& browser, const QString& profile, const QString& link) {
  const QStringList command = verification_browser_command(browser, profile, link);
  qint64 pid = 0;
  if (!QProcess::startDetached(command.first(), command.mid(1), QString(), &pid)) {
    throw ProcessStartError(browser_display_name(browser) + QStringLiteral(" konnte nicht gestartet werden."));
  }
  return pid;
}

// Builds yt-dlp's "browser:profile" form. An empty profile means the browser's normal one:
// "chrome" stays "chrome", while with the folder "/data/chrome" it becomes
// "chrome:/data/chrome/Default".
QString yt_dlp_browser_spec(const QString& browser, const QString& profile) {
  const QString key = key_of(browser);
  const QString folder = QDir::toNativeSeparators(profile);
  // yt-dlp has no name of its own for Opera GX, so it is passed as "opera" with an explicit folder
  // even when no profile is given.
  if (key == QLatin1String("opera_gx")) {
    if (!profile.isEmpty()) return QStringLiteral("opera:") + folder;
    return QStringLiteral("opera:") + QDir::toNativeSeparators(under(Base::app_data, "Opera Software/Opera GX Stable"));
  }
  if (key == QLatin1String("firefox")) {
    return profile.isEmpty() ? key : QStringLiteral("firefox:") + folder;
  }
  if (profile.isEmpty()) return key;
  return key + QLatin1Char(':') + QDir::toNativeSeparators(QDir(profile).filePath(QStringLiteral("Default")));
}

}  // namespace velmora
