#pragma once
// The PNG picture format: a graphic that shows a shared PNG image object, registered with
// the picture container for ".png" files.

#include <cstdint>
#include <string>

#include "codec/PngImageRef.h"
#include "platform/Graphic.h"

class TPngGraphic : public TGraphic {
public:
    static constexpr const char* StaticClassName = "TPngGraphic";

    // The image shown, and this graphic's share of it.
    TPngImageRef Image;

    TPngGraphic();
    std::string ClassName() const override { return StaticClassName; }

    // Another TPngGraphic's image is shared, not copied; other sources go to the base.
    void Assign(TPersistent* Source) override;

    // Always at the canvas origin and at the image's natural size: Rect is not used.
    void Draw(TCanvas& Canvas, const TRect& Rect) override;

    bool GetEmpty() override;
    int32_t GetHeight() override;
    int32_t GetWidth() override;
    void SetHeight(int32_t Value) override;
    void SetWidth(int32_t Value) override;

    void LoadFromFile(const std::string& FileName) override;
    void SaveToFile(const std::string& FileName) override;
    void LoadFromStream(TStream& Stream) override;
    void SaveToStream(TStream& Stream) override;
    void LoadFromClipboardFormat(uint16_t Format, THandle Data, HPALETTE Palette) override;
    void SaveToClipboardFormat(uint16_t& Format, THandle& Data, HPALETTE& Palette) override;
};
