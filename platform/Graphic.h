#pragma once
// Stand-in for the graphics unit's picture-format base class and its class values.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Persistent.h"
#include "platform/Progress.h"
#include "platform/Rect.h"
#include "platform/Windows.h"

class TCanvas;
class TStream;
class TGraphic;

using TNotifyEvent = std::function<void(TObject* Sender)>;
using THandle = uintptr_t;

// A graphic class as a value: creates graphics through the parameterless virtual
// constructor and tells whether an object belongs to the class or to one derived from it.
struct TGraphicClass {
    const char* Name;
    std::unique_ptr<TGraphic> (*Create)();
    bool (*InheritsFrom)(const TObject* Object);
};

template <typename T> const TGraphicClass& GraphicClassOf() {
    static const TGraphicClass Class{
        T::StaticClassName, []() -> std::unique_ptr<TGraphic> { return std::make_unique<T>(); },
        [](const TObject* Object) { return dynamic_cast<const T*>(Object) != nullptr; }};
    return Class;
}

class TGraphic : public TPersistent {
public:
    std::string ClassName() const override { return "TGraphic"; }

    // Draws the picture into Rect of the canvas.
    virtual void Draw(TCanvas& Canvas, const TRect& Rect) = 0;

    bool Empty() { return GetEmpty(); }
    int32_t Width() { return GetWidth(); }
    int32_t Height() { return GetHeight(); }
    bool Transparent() { return GetTransparent(); }

    virtual bool GetEmpty() = 0;
    virtual int32_t GetHeight() = 0;
    virtual int32_t GetWidth() = 0;
    virtual void SetHeight(int32_t Value) = 0;
    virtual void SetWidth(int32_t Value) = 0;
    virtual bool GetTransparent() { return FTransparent; }
    virtual void SetTransparent(bool Value);

    // The base opens a file stream and loads from it / creates the file and saves into it.
    virtual void LoadFromFile(const std::string& FileName);
    virtual void SaveToFile(const std::string& FileName);
    virtual void LoadFromStream(TStream& Stream) = 0;
    virtual void SaveToStream(TStream& Stream) = 0;
    virtual void LoadFromClipboardFormat(uint16_t Format, THandle Data, HPALETTE Palette) = 0;
    virtual void SaveToClipboardFormat(uint16_t& Format, THandle& Data, HPALETTE& Palette) = 0;

    // Tells whoever watches the graphic that its picture changed.
    virtual void Changed(TObject* Sender);
    TNotifyEvent OnChange;
    // How far a slow operation, such as a load, has come; formats that can tell raise it.
    TProgressEvent OnProgress;

private:
    bool FTransparent = false;
};
