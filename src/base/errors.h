#pragma once

#include <QString>
#include <exception>
#include <stdexcept>

namespace velmora {

// The one base of this program's errors: every failure carries a readable
// message, so a caller reads it without knowing which kind it caught.
class Error : public std::runtime_error {
 public:
  explicit Error(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// The message of any exception: our own keep it as text, others give what().
inline QString error_message(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->message();
  return QString::fromUtf8(error.what());
}

// Invalid input to a component; carries the fixed English message.
class InvalidArgument : public Error {
 public:
  using Error::Error;
};

// A record that does not exist (queue id, session id, follow id, file).
class NotFound : public Error {
 public:
  using Error::Error;
};

// A refusal the user reads: the message is the German text shown by the window.
class UserError : public Error {
 public:
  using Error::Error;
};

// A file-system failure (cannot create, write, move) with the platform's reason.
class FileError : public Error {
 public:
  using Error::Error;
};

}  // namespace velmora
