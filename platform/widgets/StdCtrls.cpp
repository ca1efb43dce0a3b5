/*
 * Carries the button and edit box over to Qt: strings are converted as UTF-8, clicks reach OnClick
 * through CallHandler, and tab positions are worked out afresh from the focus chain.
 */
#include "platform/widgets/StdCtrls.h"

#include <QKeyEvent>
#include <QWidget>

int TabOrderOf(const QWidget& Control) {
    if (!(Control.focusPolicy() & Qt::TabFocus)) {
        return -1;
    }
    // Walk the window's focus chain from its start, counting the stops before this one.
    const QWidget* Window = Control.window();
    int Order = 0;
    for (const QWidget* W = Window->nextInFocusChain(); W != Window; W = W->nextInFocusChain()) {
        if (W == &Control) {
            return Order;
        }
        // Hidden or disabled stops count too.
        if (W->window() == Window && (W->focusPolicy() & Qt::TabFocus)) {
            ++Order;
        }
    }
    // Reached when Control is itself the window, such as a parentless button.
    return -1;
}

TButton::TButton(QWidget* Parent) : QPushButton(Parent) {
    // OnClick is read at each click, so it may be assigned later.
    connect(this, &QPushButton::clicked, this, [this] {
        CallHandler(this, [this] {
            if (OnClick) {
                OnClick(this);
            }
        });
    });
}

void TButton::keyPressEvent(QKeyEvent* Event) {
    const bool Enter = Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter;
    // Keypad Enter carries KeypadModifier, hence the mask; Ctrl+Enter goes to Qt.
    if (Enter && (Event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // A held key clicks once; its repeats are swallowed.
        if (!Event->isAutoRepeat())
            click();
        Event->accept();
        return;
    }
    QPushButton::keyPressEvent(Event);
}

std::string TButton::Caption() const {
    return text().toStdString();
}

void TButton::SetCaption(const std::string& Value) {
    setText(QString::fromStdString(Value));
}

TEdit::TEdit(QWidget* Parent) : QLineEdit(Parent) {}

std::string TEdit::Text() const {
    return text().toStdString();
}

void TEdit::SetText(const std::string& Value) {
    setText(QString::fromStdString(Value));
}
