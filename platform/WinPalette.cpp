// Stand-in for the gdi32 logical palette objects: a handle is the address of an object that
// the table below owns, so a stale or foreign handle is recognised instead of dereferenced.

#include "platform/WinPalette.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/Windows.h"

struct TPaletteObject {
    uint16_t Count = 0;
    PALETTEENTRY Entries[256] = {};
};

namespace {

struct TPaletteTable {
    std::mutex Lock;
    std::unordered_map<TPaletteObject*, std::unique_ptr<TPaletteObject>> Objects;
};

// Built on first use; palettes still alive at exit are freed with it.
TPaletteTable& Table() {
    static TPaletteTable Instance;
    return Instance;
}

} // namespace

HPALETTE CreatePalette(const LOGPALETTE* Palette) {
    if (Palette == nullptr || Palette->palNumEntries == 0 || Palette->palNumEntries > 256)
        return nullptr;
    auto Object = std::make_unique<TPaletteObject>();
    Object->Count = Palette->palNumEntries;
    std::copy_n(Palette->palPalEntry, Object->Count, Object->Entries);
    TPaletteTable& T = Table();
    std::lock_guard<std::mutex> Guard(T.Lock);
    HPALETTE Handle = Object.get();
    T.Objects.emplace(Handle, std::move(Object));
    return Handle;
}

bool DeleteObject(HPALETTE Palette) {
    if (Palette == nullptr)
        return false;
    TPaletteTable& T = Table();
    std::lock_guard<std::mutex> Guard(T.Lock);
    return T.Objects.erase(Palette) != 0;
}

// As in Win32: with no Entries, the number of entries of the palette; otherwise the number
// of entries copied from Start on (at most Count).
uint16_t GetPaletteEntries(HPALETTE Palette, uint16_t Start, uint16_t Count,
                           PALETTEENTRY* Entries) {
    if (Palette == nullptr)
        return 0;
    TPaletteTable& T = Table();
    std::lock_guard<std::mutex> Guard(T.Lock);
    auto Found = T.Objects.find(Palette);
    if (Found == T.Objects.end())
        return 0;
    const TPaletteObject& Object = *Found->second;
    if (Entries == nullptr)
        return Object.Count;
    if (Start >= Object.Count)
        return 0;
    const uint16_t Copied = std::min<uint16_t>(Count, uint16_t(Object.Count - Start));
    std::copy_n(Object.Entries + Start, Copied, Entries);
    return Copied;
}

size_t LivePaletteCount() {
    TPaletteTable& T = Table();
    std::lock_guard<std::mutex> Guard(T.Lock);
    return T.Objects.size();
}
