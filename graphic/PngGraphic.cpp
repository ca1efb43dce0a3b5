#include "graphic/PngGraphic.h"

#include "codec/PngImage.h"
#include "platform/Exception.h"

TPngGraphic::TPngGraphic() {
    SetTransparent(true);
    Image = TPngImageRef::Make();
}

void TPngGraphic::Assign(TPersistent* Source) {
    auto* Other = dynamic_cast<TPngGraphic*>(Source);
    if (Other == nullptr) {
        TGraphic::Assign(Source);
        return;
    }
    // The handle takes the new share before it gives the old one back, so assigning a graphic
    // its own image keeps it alive, and a Changed that throws leaves a share that is held.
    Image = Other->Image;
    Changed(this);
}

void TPngGraphic::Draw(TCanvas& Canvas, const TRect&) {
    if (Image != nullptr)
        Image->Draw(Canvas);
}

bool TPngGraphic::GetEmpty() {
    return Image == nullptr;
}

int32_t TPngGraphic::GetHeight() {
    return Image != nullptr ? int32_t(Image->Height) : 0;
}

int32_t TPngGraphic::GetWidth() {
    return Image != nullptr ? int32_t(Image->Width) : 0;
}

void TPngGraphic::SetHeight(int32_t) {
    throw Exception("Cannot set height on a TPngGraphic");
}

void TPngGraphic::SetWidth(int32_t) {
    throw Exception("Cannot set width on a TPngGraphic");
}

void TPngGraphic::LoadFromFile(const std::string& FileName) {
    if (Image == nullptr)
        Image = TPngImageRef::Make();
    Image->LoadFromFile(FileName);
}

void TPngGraphic::SaveToFile(const std::string& FileName) {
    if (Image != nullptr)
        Image->SaveToFile(FileName);
}

void TPngGraphic::LoadFromStream(TStream& Stream) {
    if (Image != nullptr)
        Image->LoadFromStream(Stream);
}

void TPngGraphic::SaveToStream(TStream& Stream) {
    if (Image != nullptr)
        Image->SaveToStream(Stream);
}

void TPngGraphic::LoadFromClipboardFormat(uint16_t, THandle, HPALETTE) {
    throw Exception("Cannot load a TPngGraphic from the Clipboard");
}

void TPngGraphic::SaveToClipboardFormat(uint16_t&, THandle&, HPALETTE&) {
    throw Exception("Cannot save a TPngGraphic to the Clipboard");
}
