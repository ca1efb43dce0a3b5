#pragma once
// Stand-ins for the forms unit on Qt Widgets: the application object and the form.

#include <QWidget>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Exception.h"
#include "platform/Graphic.h"

class QApplication;
class QCloseEvent;
class QResizeEvent;
class QScrollArea;
class TForm;

// A control with events that a form's layout may name (a button's OnClick), so that the form
// connects them without knowing the control's class.
class TLayoutEvents {
public:
    virtual ~TLayoutEvents() = default;
    // The event of that name ("OnClick"), or null when the control has none.
    virtual TNotifyEvent* LayoutEvent(const std::string& Name) = 0;
};

// Called with whatever a handler raised, turned into an Exception.
using TExceptionEvent = std::function<void(TObject* Sender, const Exception& E)>;

// Stand-in for the application object: owns the Qt application and the forms, runs the
// message loop, and is the one place where an exception that left a handler ends up.
class TApplication : public TObject {
public:
    TApplication();
    ~TApplication() override;
    std::string ClassName() const override { return "TApplication"; }

    // Brings up Qt (unless a Qt application exists already, as in tests). The command line
    // is not looked at.
    void Initialize();
    // Kept for the entry's sake: on Qt the main form's own window always carries the
    // task-bar button.
    bool MainFormOnTaskBar = false;

    // Builds a form of class T, stores it in Reference and then runs its OnCreate. The
    // application owns the form; the first form created becomes the main form.
    template <typename T> void CreateForm(T*& Reference) {
        auto Form = std::make_unique<T>(nullptr);
        Reference = Form.get();
        AddForm(std::move(Form));
    }
    TForm* MainForm() const { return FMainForm; }

    // Shows the main form and dispatches input until the main form is closed; then shuts
    // down (Finalize), so that the forms are gone before the units' static objects end.
    void Run();
    // Destroys the forms, newest first, each with its components, and then Qt. A program
    // that runs no message loop (a test) calls it before leaving main: Qt cannot destroy
    // widgets once the process has begun to exit.
    void Finalize();
    void Terminate();

    // The standard handling of an exception that left a handler: OnException when assigned,
    // otherwise ShowException. Never throws.
    void HandleException(TObject* Sender, std::exception_ptr Error) noexcept;
    // A modal message box with the exception's message, over the main form and under its
    // caption (HandleException puts it over the form of the control that raised it).
    void ShowException(const Exception& E);
    TExceptionEvent OnException;

private:
    void AddForm(std::unique_ptr<TForm> Form);
    void ShowExceptionOver(QWidget* Owner, const Exception& E);

    std::unique_ptr<QApplication> FQtApplication;
    std::vector<std::unique_ptr<TForm>> FForms;
    TForm* FMainForm = nullptr;
};

extern TApplication* const Application;

// Runs a handler on behalf of Sender. Qt must never see an exception leave an event
// handler, so whatever the handler raises goes to the application's standard handling.
template <typename F> void CallHandler(TObject* Sender, F&& Handler) noexcept {
    try {
        std::forward<F>(Handler)();
    } catch (...) {
        Application->HandleException(Sender, std::current_exception());
    }
}

// Stand-in for the form class. A form is built from its layout (a Qt Designer form); the
// layout names the handlers of its events, and the form connects them by name. Forms scroll
// by default: once built, the controls sit on a page in a scroll area that fills the client
// area and shows a bar while a control reaches beyond it; the wheel scrolls.
class TForm : public QWidget, public TObject {
    Q_OBJECT

public:
    explicit TForm(QWidget* Owner = nullptr);
    ~TForm() override;
    std::string ClassName() const override { return "TForm"; }

    std::string Caption() const;
    void SetCaption(const std::string& Value);

    TNotifyEvent OnCreate;

    // Puts the controls on the scrolling page, then runs OnCreate; the application object
    // calls it once the form has been constructed.
    void AfterConstruction();

    // The scroll area the controls sit in, for scrolling them from code; null before
    // AfterConstruction.
    QScrollArea* ScrollBox() const { return FScroller; }

protected:
    using THandlers = std::map<std::string, TNotifyEvent>;
    // Connects every event the layout names (the form's OnCreate, a control's On... property)
    // to the handler of that name; a name with no handler, or an event the control does not
    // have, raises an Exception.
    void BindEvents(const THandlers& Handlers);

    void closeEvent(QCloseEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    void ScrollControls();

    QScrollArea* FScroller = nullptr; // a child of the form, which owns it
};
