#pragma once

#include <QString>

namespace velmora {

// The public registrable domains of the sites we know, in one place. Links are
// compared against these after case folding and removing a leading "www.".
inline const QString YOUTUBE_DOMAIN = QStringLiteral("youtube.com");
inline const QString YOUTUBE_MOBILE_DOMAIN = QStringLiteral("m.youtube.com");
inline const QString YOUTUBE_MUSIC_DOMAIN = QStringLiteral("music.youtube.com");
inline const QString YOUTUBE_SHORT_DOMAIN = QStringLiteral("youtu.be");
inline const QString TWITCH_DOMAIN = QStringLiteral("twitch.tv");
inline const QString REDDIT_DOMAIN = QStringLiteral("reddit.com");
inline const QString REDDIT_SHORT_DOMAIN = QStringLiteral("redd.it");
inline const QString INSTAGRAM_DOMAIN = QStringLiteral("instagram.com");
inline const QString TIKTOK_DOMAIN = QStringLiteral("tiktok.com");
inline const QString FACEBOOK_DOMAIN = QStringLiteral("facebook.com");
inline const QString FACEBOOK_SHORT_VIDEO_DOMAIN = QStringLiteral("fb.watch");
inline const QString KICK_DOMAIN = QStringLiteral("kick.com");

// Whether `host` (already case-folded) is `domain` or one of its subdomains.
inline bool host_within(const QString& host, const QString& domain) {
  return host == domain || host.endsWith(QLatin1Char('.') + domain);
}

}  // namespace velmora
