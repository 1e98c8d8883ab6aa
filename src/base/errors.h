#pragma once

#include <QString>
#include <stdexcept>

namespace velmora {

// Invalid input to a component; carries the fixed English message.
class InvalidArgument : public std::invalid_argument {
 public:
  explicit InvalidArgument(const QString& message)
      : std::invalid_argument(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// A record that does not exist (queue id, session id, follow id, file).
class NotFound : public std::runtime_error {
 public:
  explicit NotFound(const QString& message)
      : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// A refusal the user reads: the message is the German text shown by the window.
class UserError : public std::runtime_error {
 public:
  explicit UserError(const QString& message)
      : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// A file-system failure (cannot create, write, move) with the platform's reason.
class FileError : public std::runtime_error {
 public:
  explicit FileError(const QString& message)
      : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

}  // namespace velmora
