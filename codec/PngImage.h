#pragma once
// The PNG image object: header values, metadata and the decoded pixel buffer of one image,
// decoded from and encoded to PNG through libpng, and rendered into a bitmap.

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/PngConstants.h"
#include "platform/Color.h"
#include "platform/DateTime.h"
#include "platform/Object.h"
#include "platform/Progress.h"
#include "platform/Rect.h"
#include "platform/StringList.h"

// libpng's handles, declared here so that users of this header need no <png.h>.
struct png_struct_def;
struct png_info_def;

class TStream;
class TBitmap;
class TCanvas;

// The shape of libpng's row status callbacks (png_read_status_ptr, png_write_status_ptr).
using TPngRowCallback = void (*)(png_struct_def* png_ptr, uint32_t row_number, int pass);

struct TPngPaletteEntry {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
};

class TPngImage : public TObject {
public:
    int32_t BitDepth = 0;
    int32_t Channels = 0;
    int32_t ColorType = 2;
    uint32_t Height = 0;
    uint32_t Width = 0;
    int32_t InterlaceType = 0;
    int32_t CompressionType = 0;
    int32_t FilterType = 0;
    int32_t WriteFilters = PngDefaultWriteFilters;
    TColor BackgroundColor = 0;
    bool HasBackground = false;
    uint32_t RowBytes = 0;
    double FileGamma = 0.0;
    double ScreenGamma = 0.0;
    int32_t PassCount = 0;
    int32_t CompressionLevel = 3;
    png_struct_def* PngStruct = nullptr;
    png_info_def* PngInfo = nullptr;
    uint8_t* Pixels = nullptr;
    uint8_t** RowPointers = nullptr;
    int32_t RefCount = 1;
    std::string Author;
    std::string Description;
    std::string Software;
    std::string Title;
    TStringList Texts;
    TDateTime TimeStamp = 0.0;
    TPngRowCallback OnReadRow = nullptr;
    TPngRowCallback OnWriteRow = nullptr;
    TProgressEvent OnProgress;
    bool ExpandToRGB = true;
    TPngPaletteEntry Palette[PngMaxPaletteEntries] = {};
    int32_t PaletteCount = 0;
    // Setting: a decode refuses an image of more than this many pixels (Width x Height)
    // before allocating anything for it; 0 for no limit. 16383 x 16383 by default.
    uint64_t MaxPixels = 268402689;

    TPngImage() = default;
    ~TPngImage() override;
    std::string ClassName() const override { return "TPngImage"; }

    // Shares and the pixel buffer: PngImage.cpp, its pages in PixelBuffer.cpp.
    // Takes one more share and returns this object.
    TPngImage* AddRef();
    // Gives one share back; the object destroys itself when none is left.
    void Release();

    // (Re)allocates Pixels and RowPointers for Height x RowBytes; EOutOfMemory on failure.
    void AllocatePixels();

    // Decoding: PngDecoder.cpp, its plan in ReadPlan.cpp, its row step in RowTransform.cpp
    // and PngGamma.cpp.
    void LoadFromStream(TStream& Stream);
    void LoadFromFile(const std::string& FileName);
    // Encoding: PngEncoder.cpp. Both directions reach libpng through PngOperation.cpp (the
    // operation's context and its failures), PngStreamBridge.cpp and PngMemory.cpp.
    void SaveToStream(TStream& Stream);
    void SaveToFile(const std::string& FileName);

    // Rendering: PngRender.cpp.
    void DrawToBitmap(TBitmap& Bitmap, int32_t X, int32_t Y);
    void Draw(TCanvas& Canvas);

    // Every progress event of decoding and encoding passes through here: PngImage.cpp.
    virtual void Progress(TObject* Sender, TProgressStage Stage, uint8_t PercentDone,
                          bool RedrawNow, const TRect& R, const std::string& Msg);

private:
    // One text chunk of the running encode (tEXt, iTXt for UTF-8); blank values give none.
    // PngEncoder.cpp.
    static void AddTextChunk(png_struct_def* png_ptr, png_info_def* info_ptr,
                             const std::string& Key, const std::string& Value);
    void FreePixels() noexcept;
    // Refuses fields that no longer describe the buffer; true when there are pixels to
    // render. PngRender.cpp.
    bool CheckRenderable() const;

    size_t FPixelsSize = 0; // bytes behind Pixels, for the allocator
};
