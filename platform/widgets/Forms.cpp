#include "platform/widgets/Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QVariant>

#include <cerrno>

#include "platform/widgets/StdCtrls.h"

namespace {

TApplication TheApplication;

// Qt keeps references to these for the application's lifetime. The program's own name
// goes first; nothing else from the command line does.
int QtArgc = 1;
char* QtArgv[] = {program_invocation_short_name, nullptr};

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
    QMessageBox::critical(QApplication::activeWindow(), QCoreApplication::applicationName(),
                          QString::fromStdString(E.Message()));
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
    for (TButton* Button : findChildren<TButton*>()) {
        if (Button->property("OnClick").isValid()) {
            Button->OnClick = HandlerNamed(*Button, "OnClick");
        }
    }
}

void TForm::closeEvent(QCloseEvent* Event) {
    QWidget::closeEvent(Event);
    if (Event->isAccepted() && Application->MainForm() == this) {
        Application->Terminate();
    }
}
