#pragma once
// A memory stream that gives out once a budget of calls or bytes is spent, as a broken pipe
// or a full disk would: the transfer past the budget raises the stream's own error
// (EInjectedReadError "injected read failure", EInjectedWriteError "injected write failure")
// or moves nothing.

#include <cstddef>
#include <optional>

#include "platform/Exception.h"
#include "platform/Stream.h"
#include "support/PngFixture.h"

// The stream's own classes, so that slicing or rewrapping on the way out shows.
class EInjectedReadError : public EReadError {
public:
    using EReadError::EReadError;
};
class EInjectedWriteError : public EWriteError {
public:
    using EWriteError::EWriteError;
};

class TFailingStream : public TMemoryStream {
public:
    enum class TBudget {
        Calls, // reads and writes are counted apart
        Bytes, // the position the stream may not pass
    };
    enum class TFailure { Raises, MovesNothing };

    TFailingStream(const ::Bytes& Data, TBudget Budget, size_t Allowed,
                   TFailure Failure = TFailure::Raises);

    size_t Read(void* Buffer, size_t Count) override;
    size_t Write(const void* Buffer, size_t Count) override;

    size_t Reads = 0;  // calls, the failing one included
    size_t Writes = 0; // calls, the failing one included

private:
    // How many of Count bytes the transfer may move; none when the budget is spent.
    std::optional<size_t> Admitted(size_t Calls, size_t Count);

    TBudget FBudget;
    size_t FAllowed;
    TFailure FFailure;
};
