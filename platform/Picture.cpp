#include "platform/Picture.h"

#include <algorithm>
#include <cctype>

#include "platform/Exception.h"

namespace {

// Built on first use, so that a unit registering from its own static object finds it alive,
// and it outlives that object's unregistering at program end.
std::vector<TFileFormat>& Registry() {
    static std::vector<TFileFormat> Formats;
    return Formats;
}

bool SameText(const std::string& A, const std::string& B) {
    return std::equal(A.begin(), A.end(), B.begin(), B.end(), [](char X, char Y) {
        return std::tolower(static_cast<unsigned char>(X)) ==
               std::tolower(static_cast<unsigned char>(Y));
    });
}

// The text after the last dot of the last path component; empty when there is none.
std::string ExtensionOf(const std::string& FileName) {
    const size_t Dot = FileName.find_last_of('.');
    const size_t Slash = FileName.find_last_of('/');
    if (Dot == std::string::npos || (Slash != std::string::npos && Dot < Slash))
        return {};
    return FileName.substr(Dot + 1);
}

// The latest registration wins, so a format registered again overrides an earlier one.
const TGraphicClass* FindClass(const std::string& Extension) {
    const std::vector<TFileFormat>& Formats = Registry();
    for (auto Format = Formats.rbegin(); Format != Formats.rend(); ++Format)
        if (SameText(Format->Extension, Extension))
            return Format->Class;
    return nullptr;
}

} // namespace

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

void TPicture::Assign(TPersistent* Source) {
    if (Source == nullptr) {
        SetGraphic(nullptr);
    } else if (auto* Picture = dynamic_cast<TPicture*>(Source)) {
        SetGraphic(Picture->Graphic());
    } else if (auto* Graphic = dynamic_cast<TGraphic*>(Source)) {
        SetGraphic(Graphic);
    } else {
        TPersistent::Assign(Source);
    }
}

void TPicture::AssignTo(TPersistent* Dest) {
    if (FGraphic && dynamic_cast<TGraphic*>(Dest) != nullptr) {
        Dest->Assign(FGraphic.get());
        return;
    }
    TPersistent::AssignTo(Dest);
}

void TPicture::LoadFromFile(const std::string& FileName) {
    const std::string Extension = ExtensionOf(FileName);
    if (Extension.empty())
        throw EInvalidGraphic("No picture file extension in \"" + FileName + "\"");
    const TGraphicClass* Class = FindClass(Extension);
    if (Class == nullptr)
        throw EInvalidGraphic("Unknown picture file extension (." + Extension + ")");

    std::unique_ptr<TGraphic> NewGraphic = Class->Create();
    NewGraphic->OnProgress = OnProgress;
    NewGraphic->LoadFromFile(FileName);
    // Only a complete load replaces the picture; the old graphic goes with NewGraphic.
    FGraphic.swap(NewGraphic);
    FGraphic->OnChange = [this](TObject*) { Changed(); };
    Changed();
}

void TPicture::SaveToFile(const std::string& FileName) {
    if (FGraphic)
        FGraphic->SaveToFile(FileName);
}

void TPicture::SetGraphic(TGraphic* Value) {
    std::unique_ptr<TGraphic> NewGraphic;
    if (Value != nullptr) {
        // A copy needs the value's own class, and only registered classes can be created.
        const TGraphicClass* Class = nullptr;
        for (const TFileFormat& Format : Registry())
            if (Format.Class->InheritsFrom(Value) && Value->ClassName() == Format.Class->Name)
                Class = Format.Class;
        if (Class == nullptr)
            throw EInvalidGraphic("Cannot copy a " + Value->ClassName() +
                                  " into a picture: its class is not registered");
        NewGraphic = Class->Create();
        NewGraphic->Assign(Value);
        NewGraphic->OnChange = [this](TObject*) { Changed(); };
    }
    FGraphic.swap(NewGraphic);
    Changed();
}

int32_t TPicture::Width() const {
    return FGraphic ? FGraphic->Width() : 0;
}

int32_t TPicture::Height() const {
    return FGraphic ? FGraphic->Height() : 0;
}

void TPicture::Changed() {
    if (OnChange)
        OnChange(this);
}

void TPicture::RegisterFileFormat(const std::string& Extension, const std::string& Description,
                                  const TGraphicClass& Class) {
    // Registered without the dot; one given anyway is not part of the extension.
    std::string Bare =
        !Extension.empty() && Extension.front() == '.' ? Extension.substr(1) : Extension;
    if (Bare.empty())
        throw EInvalidGraphic("Cannot register the picture format \"" + Description +
                              "\" without a file extension");
    Registry().push_back(TFileFormat{std::move(Bare), Description, &Class});
}

void TPicture::UnregisterGraphicClass(const TGraphicClass& Class) {
    std::erase_if(Registry(),
                  [&Class](const TFileFormat& Format) { return Format.Class == &Class; });
}

std::vector<TFileFormat> TPicture::FileFormats() {
    return Registry();
}
