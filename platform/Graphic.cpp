/*
 * Gives picture classes their shared defaults: loading and saving by name run through a file
 * stream into the derived class's stream methods, and a real change of transparency reaches
 * OnChange.
 */
#include "platform/Graphic.h"

#include "platform/Stream.h"

void TGraphic::SetTransparent(bool Value) {
    if (Value == FTransparent)
        return;
    FTransparent = Value;
    Changed(this);
}

void TGraphic::LoadFromFile(const std::string& FileName) {
    TFileStream Stream(FileName, fmOpenRead);
    LoadFromStream(Stream);
}

void TGraphic::SaveToFile(const std::string& FileName) {
    TFileStream Stream(FileName, fmCreate);
    SaveToStream(Stream);
}

void TGraphic::Changed(TObject* Sender) {
    if (OnChange)
        OnChange(Sender);
}
