#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace velmora {

class Platform;
class ChildProcess;

// The browsers whose cookies the engine can use, in the order that decides
// every "first available" choice.
inline const QStringList SUPPORTED_BROWSERS = {QStringLiteral("chrome"),   QStringLiteral("edge"),
                                               QStringLiteral("firefox"),  QStringLiteral("brave"),
                                               QStringLiteral("opera_gx"), QStringLiteral("vivaldi")};

// Folder below the data directory holding one isolated profile per browser.
inline const QString VERIFICATION_PROFILES_FOLDER = QStringLiteral("youtube-verification");

// Every key and choice below is trimmed and case-folded first; an empty choice
// means "auto". Detection never fails: problems count as "not found". Off
// Windows the browsers' per-user folders below the home folder and their
// program names in ~/.local/bin and on the search path count as well
// (Chromium under the key "chrome").

// The browser of the user's HTTPS handler; nothing off Windows.
std::optional<QString> windows_default_browser(const Platform& platform);
std::optional<QString> windows_default_browser();
// The browser key a handler ProgId names, or nothing.
std::optional<QString> browser_from_prog_id(const QString& prog_id);

bool browser_cookie_store_exists(const QString& browser);
QStringList available_cookie_browsers();
std::optional<QString> browser_executable(const QString& browser);
QStringList available_verification_browsers();

QString resolve_cookie_browser(const QString& choice, const Platform& platform);
QString resolve_cookie_browser(const QString& choice);
QString resolve_verification_browser(const QString& choice, const Platform& platform);
QString resolve_verification_browser(const QString& choice);

// "Google Chrome", ...; "Keiner" for anything else.
QString browser_display_name(const QString& browser);

// `root` is the "youtube-verification" folder.
QString verification_profile_path(const QString& root, const QString& browser);
bool verification_cookie_store_exists(const QString& browser, const QString& profile);

// The arguments (executable first) that open `link` in the isolated profile;
// the profile folder is created. Only absolute http(s) links are opened; any
// other text is taken as a YouTube search. Throws NotFound ("… ist nicht
// installiert.") or FileError.
QStringList verification_browser_command(const QString& browser, const QString& profile, const QString& link);
// Starts that command as an independent process and gives its process id.
qint64 launch_verification_browser(const QString& browser, const QString& profile, const QString& link);

// The value after "--cookies-from-browser"; `profile` empty means the
// browser's normal profile.
QString yt_dlp_browser_spec(const QString& browser, const QString& profile = QString());

}  // namespace velmora
