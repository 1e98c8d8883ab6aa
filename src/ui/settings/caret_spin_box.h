#pragma once

#include <QSpinBox>
#include <QWidget>

class QToolButton;

namespace velmora {

// A spin box without built-in arrows, whose editor never keeps a selection;
// its arrows live in a sibling column the caller places beside it, so
// neither the suffix nor the editor can cover them.
class CaretSpinBox : public QSpinBox {
  Q_OBJECT
 public:
  explicit CaretSpinBox(QWidget* parent = nullptr);

  // The arrow column (object name spinCaretColumn, 28 wide).
  QWidget* arrow_column() const { return column_; }
  QToolButton* up_button() const { return up_; }
  QToolButton* down_button() const { return down_; }
  void set_arrow_tooltips(const QString& up, const QString& down);
  void set_limits(int minimum, int maximum);

 private:
  void refresh_arrows();

  QWidget* column_ = nullptr;
  QToolButton* up_ = nullptr;
  QToolButton* down_ = nullptr;
};

}  // namespace velmora
