#include "platform/Controls.h"

#include <limits>

#include "platform/ErrorReport.h"

namespace tavlo {

std::string FromQ(const QString& s) {
  const QByteArray b = s.toLatin1();
  return std::string(b.constData(), static_cast<size_t>(b.size()));
}

QString ToQ(const std::string& s) {
  return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

TLabel::TLabel(QWidget* parent, const char* name, const std::string& caption) : QLabel(parent) {
  setObjectName(name);
  setTextFormat(Qt::PlainText);
  SetCaption(caption);
}

void TLabel::SetFontColor(TColor c) {
  fontColor_ = c;
  QPalette p = palette();
  p.setColor(QPalette::WindowText, ToQColor(c));
  setPalette(p);
}

TButton::TButton(QWidget* parent, const char* name, const std::string& caption)
    : QPushButton(ToQ(caption), parent) {
  setObjectName(name);
  connect(this, &QPushButton::clicked, this, [this] {
    if (OnClick) RunHandler(OnClick);
  });
}

TEdit::TEdit(QWidget* parent, const char* name, const std::string& text) : QLineEdit(parent) {
  setObjectName(name);
  // The box's own default (32767 characters) would cut a longer setting
  // without a word, and the cut text would be written back.
  setMaxLength(std::numeric_limits<int>::max());
  SetText(text);
  connect(this, &QLineEdit::textChanged, this, [this] {
    if (OnChange) RunHandler(OnChange);
  });
  connect(this, &QLineEdit::editingFinished, this, [this] {
    if (OnEditingDone) RunHandler(OnEditingDone);
  });
}

void TEdit::focusInEvent(QFocusEvent* e) {
  QLineEdit::focusInEvent(e);
  if (OnEnter) RunHandler(OnEnter);
}

TCheckBox::TCheckBox(QWidget* parent, const char* name, const std::string& caption)
    : QCheckBox(ToQ(caption), parent) {
  setObjectName(name);
  connect(this, &QCheckBox::stateChanged, this, [this] {
    if (OnChange) RunHandler(OnChange);
  });
}

}  // namespace tavlo
