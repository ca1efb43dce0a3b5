// The unit's start and end: the PNG format is known to every picture container while the
// program runs.

#include "graphic/PngGraphic.h"
#include "platform/Picture.h"

// Named on the link line (--undefined) so that a static link always keeps this object file,
// and with it the registration below, though nothing calls into it.
extern "C" void PngImageUnitAnchor() {}

namespace {

struct TPngImageUnit {
    TPngImageUnit() {
        TPicture::RegisterFileFormat("PNG", "Portable Network Graphics",
                                     GraphicClassOf<TPngGraphic>());
    }
    ~TPngImageUnit() { TPicture::UnregisterGraphicClass(GraphicClassOf<TPngGraphic>()); }
    TPngImageUnit(const TPngImageUnit&) = delete;
    TPngImageUnit& operator=(const TPngImageUnit&) = delete;
};

const TPngImageUnit Unit;

} // namespace
