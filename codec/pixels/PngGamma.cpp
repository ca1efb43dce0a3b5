// Every table entry must come out as libpng 1.6's does, so each entry is computed by the
// same double-precision expression, operation for operation; this file is built without
// floating-point contraction for that reason. How the tables are laid out, and when there
// is one at all, is this codec's own.

#include "codec/pixels/PngGamma.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

constexpr TFixedGamma FixedOne = 100000;
// libpng leaves samples alone when the gamma it would apply is this close to 1.
constexpr TFixedGamma CloseToOne = 5000;

bool IsFarFromOne(TFixedGamma Gamma) {
    return Gamma < FixedOne - CloseToOne || Gamma > FixedOne + CloseToOne;
}

// A positive value rounded to the nearest fixed-point number; false when that needs more
// than 31 bits.
bool RoundsToFixed(double Value, TFixedGamma& Fixed) {
    const double Rounded = std::floor(Value + .5);
    if (Rounded > double(INT32_MAX))
        return false;
    Fixed = TFixedGamma(Rounded);
    return true;
}

// Whether the file and the screen together call for a correction: their product is the
// gamma the whole chain from file to screen applies. A product too large to hold is far
// from 1 too.
bool NeedsCorrection(TFixedGamma File, TFixedGamma Screen) {
    TFixedGamma Overall = 0;
    return !RoundsToFixed(double(File) * Screen / FixedOne, Overall) || IsFarFromOne(Overall);
}

// The power each entry raises its level to, 1 / (file x screen); 0 when too large to hold.
TFixedGamma ExponentFor(TFixedGamma File, TFixedGamma Screen) {
    TFixedGamma Exponent = 0;
    return RoundsToFixed(1E15 / File / Screen, Exponent) ? Exponent : 0;
}

double PowerOf(TFixedGamma Exponent) {
    return Exponent * .00001;
}

// Levels 1 to 254 of 255 raised to the power and rounded; black and white stay.
void Fill8(TGammaTable8& Table, TFixedGamma Exponent) {
    const double Power = PowerOf(Exponent);
    Table.Map[0] = 0;
    Table.Map[255] = 255;
    for (int Level = 1; Level < 255; ++Level)
        Table.Map[Level] = uint8_t(std::floor(255 * std::pow(Level / 255., Power) + .5));
}

// One entry per level of the significant bits, each scaled back to 16 bits: raised to the
// power where the exponent is far from 1, otherwise only stretched over the full range
// (or kept as it is when no bit is dropped). Every sample then takes the entry of its top
// bits.
void Fill16(TGammaTable16& Table, TFixedGamma Exponent, unsigned DroppedBits) {
    const unsigned KeptBits = 16 - DroppedBits;
    const uint32_t TopLevel = (uint32_t(1) << KeptBits) - 1;
    const double Unit = 1.0 / int32_t(TopLevel);
    const double Power = PowerOf(Exponent);
    const bool Raise = IsFarFromOne(Exponent);
    std::vector<uint16_t> Levels(size_t(TopLevel) + 1);
    for (uint32_t Level = 0; Level <= TopLevel; ++Level) {
        if (Raise)
            Levels[Level] = uint16_t(std::floor(65535. * std::pow(Level * Unit, Power) + .5));
        else if (DroppedBits != 0)
            Levels[Level] = uint16_t((Level * 65535U + (TopLevel + 1) / 2) / TopLevel);
        else
            Levels[Level] = uint16_t(Level);
    }
    for (uint32_t Sample = 0; Sample < 65536; ++Sample)
        Table.Map[Sample] = Levels[Sample >> DroppedBits];
}

// A handful of tables, most recently used kept. A table is built outside the lock, so a
// slow build never holds up decodes that find theirs; a decode keeps its table alive when
// it is dropped from the cache meanwhile.
template <class TTable, size_t Slots> class TTableCache {
public:
    template <class TBuild> std::shared_ptr<const TTable> Get(uint64_t Key, TBuild Build) {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            if (TSlot* Found = Find(Key))
                return Found->Table;
        }
        auto Table = std::make_shared<TTable>();
        Build(*Table);
        std::lock_guard<std::mutex> Lock(FMutex);
        if (TSlot* Found = Find(Key))
            return Found->Table;
        TSlot* Victim = &FSlots[0];
        for (TSlot& S : FSlots)
            if (S.Table == nullptr || S.Used < Victim->Used) {
                Victim = &S;
                if (S.Table == nullptr)
                    break;
            }
        Victim->Key = Key;
        Victim->Table = std::move(Table);
        Victim->Used = ++FClock;
        return Victim->Table;
    }

private:
    struct TSlot {
        uint64_t Key = 0;
        uint64_t Used = 0;
        std::shared_ptr<const TTable> Table;
    };

    TSlot* Find(uint64_t Key) {
        for (TSlot& S : FSlots)
            if (S.Table != nullptr && S.Key == Key) {
                S.Used = ++FClock;
                return &S;
            }
        return nullptr;
    }

    std::mutex FMutex;
    uint64_t FClock = 0;
    TSlot FSlots[Slots];
};

} // namespace

TFixedGamma FixedGammaOf(double Gamma) {
    TFixedGamma Fixed = 0;
    // Past 31 bits only from a gamma libpng would have refused; the largest value serves.
    return RoundsToFixed(Gamma < 128 ? Gamma * FixedOne : Gamma, Fixed) ? Fixed : INT32_MAX;
}

TGammaPlan PlanGamma(TFixedGamma File, TFixedGamma Screen, int BitDepth, unsigned SignificantBits) {
    TGammaPlan Plan;
    if (!NeedsCorrection(File, Screen))
        return Plan;
    Plan.Exponent = ExponentFor(File, Screen);
    if (BitDepth <= 8) {
        if (IsFarFromOne(Plan.Exponent))
            Plan.Table = TGammaTableKind::Levels8;
        return Plan;
    }
    // A 16-bit table distinguishes at least the top 8 bits, whatever sBIT says.
    if (SignificantBits != 0 && SignificantBits < 16)
        Plan.DroppedBits = 16 - (SignificantBits < 8 ? 8 : SignificantBits);
    if (IsFarFromOne(Plan.Exponent) || Plan.DroppedBits != 0)
        Plan.Table = TGammaTableKind::Samples16;
    return Plan;
}

TGammaCorrection GammaTablesFor(const TGammaPlan& Plan) {
    TGammaCorrection Tables;
    const TFixedGamma Exponent = Plan.Exponent;
    if (Plan.Table == TGammaTableKind::Levels8) {
        static TTableCache<TGammaTable8, 8> Cache;
        Tables.Table8 =
            Cache.Get(uint32_t(Exponent), [Exponent](TGammaTable8& T) { Fill8(T, Exponent); });
    } else if (Plan.Table == TGammaTableKind::Samples16) {
        static TTableCache<TGammaTable16, 8> Cache;
        const unsigned Dropped = Plan.DroppedBits;
        Tables.Table16 =
            Cache.Get(uint64_t(uint32_t(Exponent)) << 4 | Dropped,
                      [Exponent, Dropped](TGammaTable16& T) { Fill16(T, Exponent, Dropped); });
    }
    return Tables;
}
