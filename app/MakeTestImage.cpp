// Writes the viewer's test image through the component itself: a 320 x 200 RGBA picture of
// colour ramps with soft-edged, see-through rounded corners (the window shows through), a
// half-transparent band, and one-pixel checks along its foot that show every pixel at any zoom.
// Usage: pngviewer_testimage OUTPUT.png

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "codec/PngImage.h"
#include "platform/Exception.h"

namespace {

constexpr uint32_t Width = 320;
constexpr uint32_t Height = 200;
constexpr double CornerRadius = 28.0;

// Opacity 0 to 255 of the rounded rectangle at a pixel's centre, with a one-pixel soft edge.
int Opacity(uint32_t X, uint32_t Y) {
    const double Cx = std::clamp(X + 0.5, CornerRadius, Width - CornerRadius);
    const double Cy = std::clamp(Y + 0.5, CornerRadius, Height - CornerRadius);
    const double Outside = std::hypot(X + 0.5 - Cx, Y + 0.5 - Cy) - (CornerRadius - 1.0);
    return int(std::lround(255.0 * std::clamp(1.0 - Outside, 0.0, 1.0)));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    try {
        TPngImage Image;
        Image.Width = Width;
        Image.Height = Height;
        Image.BitDepth = 8;
        Image.ColorType = 6;
        Image.Channels = 4;
        Image.RowBytes = Width * 4;
        Image.AllocatePixels();
        for (uint32_t Y = 0; Y < Height; ++Y) {
            uint8_t* Pixel = Image.RowPointers[Y];
            for (uint32_t X = 0; X < Width; ++X, Pixel += 4) {
                int R = int(X * 255 / (Width - 1));
                int G = int(Y * 255 / (Height - 1));
                int B = 255 - (R + G) / 2;
                int A = Opacity(X, Y);
                if (Y >= 70 && Y < 100)
                    A = A / 2; // a band the window shows through by half
                if (Y >= Height - 24 && Y < Height - 8 && X >= 24 && X < Width - 24) {
                    R = G = B = (X + Y) % 2 == 0 ? 0 : 255;
                }
                Pixel[0] = uint8_t(R);
                Pixel[1] = uint8_t(G);
                Pixel[2] = uint8_t(B);
                Pixel[3] = uint8_t(255 - A); // the buffer's alpha is inverted: 0 is opaque
            }
        }
        Image.Title = "pngviewer test image";
        Image.Software = "pngviewer_testimage";
        Image.SaveToFile(argv[1]);
    } catch (const Exception& E) {
        std::fprintf(stderr, "%s: %s\n", argv[1], E.what());
        return 1;
    }
    return 0;
}
