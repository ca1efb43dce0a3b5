#include "codec/pixels/ReadPlan.h"

#include "codec/PngConstants.h"

TReadPlan PlanRead(const THeaderFacts& Facts, bool ExpandToRGB) {
    const bool Palette = Facts.ColorType == PngColorTypePalette;
    const bool Grey = Facts.ColorType == PngColorTypeGrey;
    const bool Trns = Facts.HasTransparency;
    TReadPlan Plan;

    // Palette and grey rows without transparency become RGB in the codec's own step, which
    // is faster than libpng's; with tRNS libpng expands them, alpha included.
    Plan.Widen = ExpandToRGB && !Trns && (Palette || Grey);
    Plan.ExpandPalette = ExpandToRGB && Palette && !Plan.Widen;
    Plan.GreyToRgb =
        ExpandToRGB && !Plan.Widen && (Grey || Facts.ColorType == PngColorTypeGreyAlpha);
    Plan.ExpandGrey = Grey && Facts.BitDepth < 8;
    Plan.TrnsToAlpha = Trns;
    // Indices are kept at every depth, so that they can be shown in colour.
    Plan.KeepPalette = Palette && !ExpandToRGB;

    if (Facts.FileGamma > 0) {
        Plan.Gamma = PlanGamma(FixedGammaOf(Facts.FileGamma), FixedGammaOf(PngScreenGamma),
                               Facts.BitDepth, Facts.SignificantBits);
        // Palette indices are not samples: widened rows take corrected palette entries, and
        // kept indices are not corrected at all. With tRNS libpng has expanded them already.
        const bool Indices = Palette && (Plan.Widen || (!ExpandToRGB && !Trns));
        Plan.CorrectSamples = Plan.Gamma.Table != TGammaTableKind::None && !Indices;
    }

    Plan.BytePerSample = Facts.BitDepth < 8;
    Plan.SwapBytes = Facts.BitDepth == 16;
    Plan.PlacePasses = Facts.Interlaced;
    if (Plan.Widen) {
        Plan.TransformDepth = Facts.BitDepth == 16 ? 16 : 8;
        Plan.TransformChannels = 3;
    }
    return Plan;
}
