/*
 * Builds a number field whose up and down arrows are ordinary tool buttons in a separate column
 * widget; both go through stepBy, and one refresh run after value or range changes decides which
 * arrow is enabled.
 */
#include "ui/settings/caret_spin_box.h"

#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora {

CaretSpinBox::CaretSpinBox(QWidget* parent) : QSpinBox(parent) {
  setButtonSymbols(QAbstractSpinBox::NoButtons);
  setObjectName(QStringLiteral("caretSpinValue"));
  // A selected number would be replaced by the next key press; the arrows
  // and typing are the only ways to change it.
  connect(lineEdit(), &QLineEdit::selectionChanged, this, [this] {
    if (lineEdit()->hasSelectedText()) lineEdit()->deselect();
  });

  // Created without a parent: the column gets its owner when the caller adds it to the layout
  // beside the field.
  column_ = new QWidget();
  column_->setObjectName(QStringLiteral("spinCaretColumn"));
  column_->setFixedWidth(28);
  auto* layout = new QVBoxLayout(column_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(1);
  up_ = new QToolButton(column_);
  up_->setObjectName(QStringLiteral("spinCaretUpButton"));
  up_->setText(QStringLiteral("▲"));
  down_ = new QToolButton(column_);
  down_->setObjectName(QStringLiteral("spinCaretDownButton"));
  down_->setText(QStringLiteral("▼"));
  for (QToolButton* button : {up_, down_}) {
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(button);
  }
  set_arrow_tooltips(QStringLiteral("Mehr parallele Downloads"), QStringLiteral("Weniger parallele Downloads"));
  connect(up_, &QToolButton::clicked, this, [this] { stepBy(1); });
  connect(down_, &QToolButton::clicked, this, [this] { stepBy(-1); });
  connect(this, &QSpinBox::valueChanged, this, [this] { refresh_arrows(); });
  refresh_arrows();
}

void CaretSpinBox::set_arrow_tooltips(const QString& up, const QString& down) {
  up_->setToolTip(up);
  down_->setToolTip(down);
}

void CaretSpinBox::set_limits(int minimum, int maximum) {
  // setRange reports a change only if it has to move the value. Raising the maximum from 3 to 5 at
  // value 3 emits nothing, so the up arrow needs the explicit refresh.
  setRange(minimum, maximum);
  refresh_arrows();
}

void CaretSpinBox::refresh_arrows() {
  // With limits 1 to 3 and value 3, up is disabled and down stays enabled.
  up_->setEnabled(value() < maximum());
  down_->setEnabled(value() > minimum());
}

}  // namespace velmora
