/*
 * Each transfer first asks Admitted how much of it fits the budget. A granted count, possibly
 * shortened, goes on to TMemoryStream; a refusal ends in Refuse, which returns 0 or throws.
 */
#include "support/FailingStream.h"

#include <algorithm>

TFailingStream::TFailingStream(const ::Bytes& Data, TBudget Budget, size_t Allowed,
                               TFailure Failure)
    : TMemoryStream(Data.data(), Data.size()), FBudget(Budget), FAllowed(Allowed),
      FFailure(Failure) {}

std::optional<size_t> TFailingStream::Admitted(size_t Calls, size_t Count) {
    if (FBudget == TBudget::Calls)
        return Calls <= FAllowed ? std::optional<size_t>(Count) : std::nullopt;
    // An empty transfer passes even at the limit.
    if (Count == 0)
        return 0;
    const size_t At = size_t(Position());
    if (At >= FAllowed)
        return std::nullopt;
    // With 10 bytes allowed and the position at 8, a request for 5 is cut to 2; at 10 it is
    // refused.
    return std::min(Count, FAllowed - At);
}

namespace {

// What a transfer past the budget does: move nothing, or raise E.
template <typename E> size_t Refuse(TFailingStream::TFailure Failure, const char* Message) {
    if (Failure == TFailingStream::TFailure::MovesNothing)
        return 0;
    throw E(Message);
}

} // namespace

size_t TFailingStream::Read(void* Buffer, size_t Count) {
    // The call counts itself first, so a budget of 2 calls refuses the third read.
    if (const std::optional<size_t> N = Admitted(++Reads, Count))
        return TMemoryStream::Read(Buffer, *N);
    return Refuse<EInjectedReadError>(FFailure, "injected read failure");
}

size_t TFailingStream::Write(const void* Buffer, size_t Count) {
    if (const std::optional<size_t> N = Admitted(++Writes, Count))
        return TMemoryStream::Write(Buffer, *N);
    return Refuse<EInjectedWriteError>(FFailure, "injected write failure");
}
