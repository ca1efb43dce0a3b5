/*
 * Routes codec allocations past a per-thread hook that may refuse them; with no hook set, which is
 * how each thread starts, requests go straight to GetMem.
 */
#include "codec/pixels/AllocationHook.h"

#include "platform/Exception.h"
#include "platform/Memory.h"

namespace {

constinit thread_local TAllocationHook CurrentHook = nullptr;

} // namespace

TAllocationHook SetAllocationHook(TAllocationHook Hook) {
    const TAllocationHook Previous = CurrentHook;
    CurrentHook = Hook;
    return Previous;
}

bool AllocationAllowed(TAllocationSite Site, size_t Size) {
    return CurrentHook == nullptr || CurrentHook(Site, Size);
}

void* GetCodecMem(size_t Size, TAllocationSite Site) {
    // A zero-size request bypasses the hook, so it cannot be refused here.
    if (Size != 0 && !AllocationAllowed(Site, Size))
        throw EOutOfMemory(Size);
    return GetMem(Size);
}
