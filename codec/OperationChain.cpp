/*
 * Keeps a per-thread linked list threaded through the TRunningOperation objects themselves, so
 * joining allocates nothing. Construction pushes, destruction pops, and the queries walk outwards
 * from the innermost.
 */
#include "codec/OperationChain.h"

namespace {

constinit thread_local TRunningOperation* InnermostOperation = nullptr;

} // namespace

TRunningOperation::TRunningOperation(TPngImage& Image, TPngDirection Direction) noexcept
    : Image(Image), Direction(Direction), FOuter(InnermostOperation) {
    InnermostOperation = this;
}

TRunningOperation::~TRunningOperation() {
    // Restores the outer operation without checking that this one is innermost, so operations must
    // end in reverse order of their start.
    InnermostOperation = FOuter;
}

const TRunningOperation* TRunningOperation::Innermost() noexcept {
    return InnermostOperation;
}

bool TRunningOperation::Finds(const TPngImage& Image, bool DecodesOnly) noexcept {
    for (const TRunningOperation* Operation = InnermostOperation; Operation != nullptr;
         Operation = Operation->FOuter)
        if (&Operation->Image == &Image &&
            (!DecodesOnly || Operation->Direction == TPngDirection::Decode))
            return true;
    return false;
}

bool TRunningOperation::IsRunningOn(const TPngImage& Image) noexcept {
    return Finds(Image, false);
}

bool TRunningOperation::IsDecoding(const TPngImage& Image) noexcept {
    return Finds(Image, true);
}
