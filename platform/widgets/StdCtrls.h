#pragma once
// Stand-ins for the standard controls on Qt Widgets: button and edit box.

#include <QLineEdit>
#include <QPushButton>

#include <string>

#include "platform/Graphic.h"
#include "platform/widgets/Forms.h"

class QWidget;

// The control's place among its window's focus stops, counted from 0; -1 when it takes
// no focus from the keyboard.
int TabOrderOf(const QWidget& Control);

// Stand-in for the push button.
class TButton : public QPushButton, public TObject, public TLayoutEvents {
    Q_OBJECT

public:
    explicit TButton(QWidget* Parent = nullptr);
    std::string ClassName() const override { return "TButton"; }

    std::string Caption() const;
    void SetCaption(const std::string& Value);
    int TabOrder() const { return TabOrderOf(*this); }

    // Called with the button as the sender on every click.
    TNotifyEvent OnClick;
    TNotifyEvent* LayoutEvent(const std::string& Name) override {
        return Name == "OnClick" ? &OnClick : nullptr;
    }

protected:
    // Enter clicks a focused button, as Space does.
    void keyPressEvent(QKeyEvent* Event) override;
};

// Stand-in for the one-line edit box.
class TEdit : public QLineEdit, public TObject {
    Q_OBJECT

public:
    explicit TEdit(QWidget* Parent = nullptr);
    std::string ClassName() const override { return "TEdit"; }

    std::string Text() const;
    void SetText(const std::string& Value);
    // A read-only edit box still takes focus, so its text can be selected and copied.
    bool ReadOnly() const { return isReadOnly(); }
    void SetReadOnly(bool Value) { setReadOnly(Value); }
    int TabOrder() const { return TabOrderOf(*this); }
};
