#pragma once
// The own writer's segment size for one scope (a small one sends small images through it).

#include <cstddef>

#include "codec/deflate/SegmentPlan.h"

class TSegments {
public:
    explicit TSegments(size_t Bytes) : FPrevious(SetSegmentBytes(Bytes)) {}
    ~TSegments() { SetSegmentBytes(FPrevious); }
    TSegments(const TSegments&) = delete;
    TSegments& operator=(const TSegments&) = delete;

private:
    size_t FPrevious;
};
