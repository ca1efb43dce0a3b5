// Linked into a second build of the encoding tests: every image of more than a few rows then
// goes through the encoder's own writer of the image data instead of libpng's.

#include "codec/deflate/ParallelDeflate.h"

namespace {

const size_t LibpngSegmentBytes = SetSegmentBytes(256);

} // namespace
