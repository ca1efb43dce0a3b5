#include "graphic/PngGraphic.h"

#include <utility>

#include "codec/PngImage.h"
#include "platform/Exception.h"

namespace {

// Passes the image's progress events on as the graphic's for one load. Only then: the image
// may be shared with other graphics, and an image with an OnProgress skips its OnReadRow.
class TProgressRelay {
public:
    TProgressRelay(TPngImage& Image, TGraphic& Graphic) : FImage(Image) {
        if (!Graphic.OnProgress)
            return;
        FSaved = std::exchange(Image.OnProgress,
                               [&Graphic](TObject*, TProgressStage Stage, uint8_t Percent,
                                          bool RedrawNow, const TRect& R, const std::string& Msg) {
                                   Graphic.OnProgress(&Graphic, Stage, Percent, RedrawNow, R, Msg);
                               });
        FActive = true;
    }
    ~TProgressRelay() {
        if (FActive)
            FImage.OnProgress = std::move(FSaved);
    }
    TProgressRelay(const TProgressRelay&) = delete;
    TProgressRelay& operator=(const TProgressRelay&) = delete;

private:
    TPngImage& FImage;
    TProgressEvent FSaved;
    bool FActive = false;
};

} // namespace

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
    const TProgressRelay Relay(*Image, *this);
    Image->LoadFromFile(FileName);
}

void TPngGraphic::SaveToFile(const std::string& FileName) {
    if (Image != nullptr)
        Image->SaveToFile(FileName);
}

void TPngGraphic::LoadFromStream(TStream& Stream) {
    if (Image == nullptr)
        return;
    const TProgressRelay Relay(*Image, *this);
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
