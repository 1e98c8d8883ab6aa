#pragma once

// The link-first editor for one durable follow. It recognises platform and
// streamer while the user types, without any network access, and hands back
// an immutable request; it knows nothing of the controller or the database.

#include <QDialog>
#include <QSet>
#include <optional>

#include "controller/window_contract.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora {

class LivePlatformAdapter;

inline constexpr int POLL_INTERVALS[] = {1, 2, 5, 10, 15, 30};

struct FollowUrlValidation {
  bool supported = false;
  std::optional<StreamerFollowRequest> request;
  const LivePlatformAdapter* adapter = nullptr;  // the detected platform, also for some failures
  QString error_key;                             // "empty", "unknown_platform", "unsupported_<id>", ...
  QString detail;                                // technical detail, never shown
};

// Checks a pasted link and builds the request for it.
FollowUrlValidation validate_follow_url(const QString& value, bool auto_record = true, int poll_interval_minutes = 5,
                                        const QString& recording_mode = QStringLiteral("inherit"),
                                        const QString& format_or_quality = QStringLiteral("inherit"));

// The streamer's name as a canonical link shows it.
QString streamer_name_from_url(const QString& platform_id, const QString& canonical_url);

class StreamerFollowDialog : public QDialog {
  Q_OBJECT
 public:
  explicit StreamerFollowDialog(const QString& language = QStringLiteral("de"),
                                const std::optional<StreamerFollowRequest>& initial_request = std::nullopt,
                                QWidget* parent = nullptr);

  // Channel identities (channel_identity_of_url) already followed elsewhere
  // in the list: such a link is refused as a duplicate.
  void set_followed_identities(const QSet<QString>& identities);

  const std::optional<StreamerFollowRequest>& follow_result() const { return result_; }
  FollowUrlValidation current_validation() const;
  std::optional<StreamerFollowRequest> current_result() const;

  QLineEdit* url_input() const { return url_; }
  QLabel* platform_label() const { return platform_; }
  QLabel* streamer_label() const { return streamer_; }
  QLabel* validation_message() const { return message_; }
  QCheckBox* auto_box() const { return auto_; }
  QComboBox* interval_box() const { return interval_; }
  QComboBox* mode_box() const { return mode_; }
  QComboBox* format_box() const { return format_; }
  QPushButton* submit_button() const { return submit_; }

 public Q_SLOTS:
  void accept() override;
  void reject() override;

 private:
  QString text(const char* key) const;
  void rebuild_format_choice();
  void refresh_detection();

  QString language_;
  std::optional<int> kept_interval_;  // a stored interval outside the list, offered as it is
  QSet<QString> followed_;
  std::optional<StreamerFollowRequest> result_;
  bool rebuilding_ = false;
  QLineEdit* url_ = nullptr;
  QLabel* platform_ = nullptr;
  QLabel* streamer_ = nullptr;
  QCheckBox* auto_ = nullptr;
  QComboBox* interval_ = nullptr;
  QComboBox* mode_ = nullptr;
  QComboBox* format_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* submit_ = nullptr;
};

}  // namespace velmora
