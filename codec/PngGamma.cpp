// The arithmetic here is libpng 1.6's with floating-point arithmetic: the same expressions
// in the same order, so every table entry comes out as libpng's does. This file is built
// without floating-point contraction for that reason.

#include "codec/PngGamma.h"

#include <cmath>
#include <mutex>
#include <vector>

namespace {

constexpr TFixedGamma Unit = 100000;
constexpr TFixedGamma Threshold = 5000; // libpng's PNG_GAMMA_THRESHOLD_FIXED

bool Significant(TFixedGamma Gamma) {
    return Gamma < Unit - Threshold || Gamma > Unit + Threshold;
}

// png_gamma_threshold: whether libpng turns its gamma step on at all.
bool CorrectionWanted(TFixedGamma File, TFixedGamma Screen) {
    if (File == 0 || Screen == 0)
        return true;
    double R = File;
    R *= Screen;
    R /= Unit;
    R = std::floor(R + .5);
    if (R > 2147483647. || R < -2147483648.)
        return true;
    return Significant(TFixedGamma(R));
}

// png_reciprocal2: the exponent of the tables, 1 / (file gamma x screen gamma).
TFixedGamma Exponent(TFixedGamma File, TFixedGamma Screen) {
    if (File == 0 || Screen == 0)
        return 0;
    double R = 1E15 / File;
    R /= Screen;
    R = std::floor(R + .5);
    if (R <= 2147483647. && R >= -2147483648.)
        return TFixedGamma(R);
    return 0;
}

// png_build_8bit_table with png_gamma_8bit_correct.
void Build8(TGammaTable8& Table, TFixedGamma Gamma) {
    for (unsigned I = 0; I < 256; ++I) {
        if (I > 0 && I < 255)
            Table.Map[I] = uint8_t(std::floor(255 * std::pow(int(I) / 255., Gamma * .00001) + .5));
        else
            Table.Map[I] = uint8_t(I);
    }
}

// png_build_16bit_table: Num sub-tables of 256 entries, then spread over every sample.
void Build16(TGammaTable16& Table, TFixedGamma Gamma, unsigned Shift) {
    const unsigned Num = 1U << (8U - Shift);
    const double FMax = 1.0 / ((int32_t(1) << (16U - Shift)) - 1);
    const unsigned Max = (1U << (16U - Shift)) - 1U;
    const unsigned MaxBy2 = 1U << (15U - Shift);
    const bool Corrected = Significant(Gamma);
    std::vector<uint16_t> Sub(size_t(Num) * 256);
    for (unsigned I = 0; I < Num; ++I)
        for (unsigned J = 0; J < 256; ++J) {
            uint32_t Ig = (J << (8 - Shift)) + I;
            if (Corrected) {
                Sub[I * 256 + J] =
                    uint16_t(std::floor(65535. * std::pow(Ig * FMax, Gamma * .00001) + .5));
            } else {
                if (Shift != 0)
                    Ig = (Ig * 65535U + MaxBy2) / Max;
                Sub[I * 256 + J] = uint16_t(Ig);
            }
        }
    for (unsigned V = 0; V < 65536; ++V)
        Table.Map[V] = Sub[((V & 0xFF) >> Shift) * 256 + (V >> 8)];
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

bool FixedGammaOf(double Gamma, TFixedGamma& Fixed) {
    // convert_gamma_value, then png_set_gamma_fixed's refusal of values not above zero.
    if (Gamma > 0 && Gamma < 128)
        Gamma *= Unit;
    Gamma = std::floor(Gamma + .5);
    if (!(Gamma <= 2147483647. && Gamma >= -2147483647.) || Gamma <= 0)
        return false;
    Fixed = TFixedGamma(Gamma);
    return true;
}

TGammaCorrection GammaCorrectionFor(TFixedGamma File, TFixedGamma Screen, int BitDepth,
                                    unsigned SigBits) {
    TGammaCorrection Result;
    if (!CorrectionWanted(File, Screen))
        return Result;
    const TFixedGamma Gamma = Exponent(File, Screen);
    if (BitDepth <= 8) {
        if (!Significant(Gamma))
            return Result;
        static TTableCache<TGammaTable8, 8> Cache;
        Result.Table8 = Cache.Get(uint32_t(Gamma), [Gamma](TGammaTable8& T) { Build8(T, Gamma); });
        return Result;
    }
    unsigned Shift = SigBits > 0 && SigBits < 16 ? 16 - SigBits : 0;
    if (Shift > 8)
        Shift = 8;
    if (!Significant(Gamma) && Shift == 0)
        return Result;
    static TTableCache<TGammaTable16, 8> Cache;
    const uint64_t Key = uint64_t(uint32_t(Gamma)) << 4 | Shift;
    Result.Table16 = Cache.Get(Key, [Gamma, Shift](TGammaTable16& T) { Build16(T, Gamma, Shift); });
    return Result;
}
