#include "platform/widgets/Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVariant>

#include <algorithm>
#include <cerrno>

namespace {

TApplication TheApplication;

// Qt keeps references to these for the application's lifetime. The program's own name
// goes first; nothing else from the command line does.
int QtArgc = 1;
char* QtArgv[] = {program_invocation_short_name, nullptr};

// The page a form's controls sit on: as large as the client area, or as far as the controls
// reach when that is further, so that the scroll area around it shows bars exactly then.
class TFormPage : public QWidget {
public:
    explicit TFormPage(QWidget* Parent) : QWidget(Parent) {}

    void Adopt(QWidget* Control) {
        const bool Hidden = Control->isHidden();
        Control->setParent(this);
        Control->setVisible(!Hidden);
        Control->installEventFilter(this);
    }

    void FollowControls() {
        QRect Reach;
        for (const QWidget* Control : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!Control->isHidden()) {
                Reach |= Control->geometry();
            }
        }
        setMinimumSize(std::max(0, Reach.right() + 1), std::max(0, Reach.bottom() + 1));
        // Resized at once, so that the scroll area settles its bars before the next paint.
        if (parentWidget() != nullptr) {
            resize(parentWidget()->size().expandedTo(minimumSize()));
        }
    }

protected:
    bool eventFilter(QObject*, QEvent* Event) override {
        switch (Event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            FollowControls();
            break;
        default:
            break;
        }
        return false;
    }
};

} // namespace

TApplication* const Application = &TheApplication;

TApplication::TApplication() = default;

TApplication::~TApplication() = default;

void TApplication::Initialize() {
    if (QApplication::instance() == nullptr) {
        FQtApplication = std::make_unique<QApplication>(QtArgc, QtArgv);
    }
}

void TApplication::Finalize() {
    FMainForm = nullptr;
    while (!FForms.empty()) {
        FForms.pop_back();
    }
    FQtApplication.reset();
}

void TApplication::AddForm(std::unique_ptr<TForm> Form) {
    TForm& Created = *Form;
    FForms.push_back(std::move(Form));
    if (FMainForm == nullptr) {
        FMainForm = &Created;
    }
    Created.AfterConstruction();
}

void TApplication::Run() {
    if (FMainForm == nullptr) {
        return;
    }
    FMainForm->show();
    QApplication::exec();
    Finalize();
}

void TApplication::Terminate() {
    QCoreApplication::quit();
}

void TApplication::HandleException(TObject* Sender, std::exception_ptr Error) noexcept {
    const auto Report = [&](const Exception& E) {
        if (OnException) {
            OnException(Sender, E);
        } else if (auto* Control = dynamic_cast<QWidget*>(Sender)) {
            ShowExceptionOver(Control->window(), E);
        } else {
            ShowException(E);
        }
    };
    try {
        try {
            std::rethrow_exception(Error);
        } catch (const Exception& E) {
            Report(E);
        } catch (const std::exception& E) {
            Report(Exception(E.what()));
        } catch (...) {
            Report(Exception("Unknown exception"));
        }
    } catch (...) {
        // A failing OnException or message box has nowhere left to go; the window must
        // stay usable, so the second failure is dropped.
    }
}

void TApplication::ShowException(const Exception& E) {
    ShowExceptionOver(FMainForm, E);
}

void TApplication::ShowExceptionOver(QWidget* Owner, const Exception& E) {
    // A box of its own window, centred on it and under its caption; not the active window,
    // which is none right after a dialog has closed.
    if (Owner == nullptr || !Owner->isVisible()) {
        Owner = QApplication::activeWindow();
    }
    const QString Title =
        Owner != nullptr ? Owner->windowTitle() : QCoreApplication::applicationName();
    QMessageBox::critical(Owner, Title, QString::fromStdString(E.Message()));
}

TForm::TForm(QWidget* Owner) : QWidget(Owner) {}

TForm::~TForm() = default;

std::string TForm::Caption() const {
    return windowTitle().toStdString();
}

void TForm::SetCaption(const std::string& Value) {
    setWindowTitle(QString::fromStdString(Value));
}

void TForm::AfterConstruction() {
    ScrollControls();
    CallHandler(this, [this] {
        if (OnCreate) {
            OnCreate(this);
        }
    });
}

void TForm::BindEvents(const THandlers& Handlers) {
    const auto HandlerNamed = [&](const QObject& Component, const char* Event) {
        const std::string Name = Component.property(Event).toString().toStdString();
        const auto Found = Handlers.find(Name);
        if (Found == Handlers.end()) {
            throw Exception("The layout of " + objectName().toStdString() + " names " +
                            Component.objectName().toStdString() + "." + Event + " = " + Name +
                            ", which the form does not have");
        }
        return Found->second;
    };
    if (property("OnCreate").isValid()) {
        OnCreate = HandlerNamed(*this, "OnCreate");
    }
    for (QObject* Component : findChildren<QObject*>()) {
        auto* Target = dynamic_cast<TLayoutEvents*>(Component);
        if (Target == nullptr) {
            continue;
        }
        for (const QByteArray& Property : Component->dynamicPropertyNames()) {
            if (!Property.startsWith("On")) {
                continue;
            }
            TNotifyEvent* Event = Target->LayoutEvent(Property.toStdString());
            if (Event == nullptr) {
                throw Exception("The layout of " + objectName().toStdString() + " names " +
                                Component->objectName().toStdString() + "." +
                                Property.toStdString() + ", an event it does not have");
            }
            *Event = HandlerNamed(*Component, Property.constData());
        }
    }
}

void TForm::ScrollControls() {
    if (FScroller != nullptr) {
        return;
    }
    const QList<QWidget*> Controls = findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    FScroller = new QScrollArea(this);
    FScroller->setFrameShape(QFrame::NoFrame);
    FScroller->setFocusPolicy(Qt::NoFocus);
    FScroller->setWidgetResizable(true);
    auto* Page = new TFormPage(FScroller);
    for (QWidget* Control : Controls) {
        Page->Adopt(Control);
    }
    FScroller->setWidget(Page); // the scroll area owns the page from here on
    FScroller->setGeometry(rect());
    FScroller->setVisible(true);
    Page->FollowControls();
}

void TForm::resizeEvent(QResizeEvent* Event) {
    QWidget::resizeEvent(Event);
    if (FScroller != nullptr) {
        FScroller->setGeometry(rect());
    }
}

void TForm::closeEvent(QCloseEvent* Event) {
    QWidget::closeEvent(Event);
    if (Event->isAccepted() && Application->MainForm() == this) {
        Application->Terminate();
    }
}
