#pragma once
// Stand-in for the run-time library's general exception class and the platform failures.

#include <cstdint>
#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(std::string Message) : FMessage(std::move(Message)) {}
    const char* what() const noexcept override { return FMessage.c_str(); }
    const std::string& Message() const noexcept { return FMessage; }

private:
    std::string FMessage;
};

// Streams: a read or write that cannot move the whole count.
class EStreamError : public Exception {
public:
    using Exception::Exception;
};
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

// Files: a file stream that cannot be opened or created.
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

// Values that cannot be converted: dates, times, assignments between classes.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// The memory manager could not satisfy a request. Raising one never needs the heap: when
// the heap cannot hold the message either, the message is "Out of memory" alone, which is
// short enough for a string to keep inside itself.
class EOutOfMemory : public Exception {
public:
    // "Out of memory".
    EOutOfMemory() noexcept;
    // "Out of memory: cannot allocate N bytes", then " for " and For when given.
    explicit EOutOfMemory(uint64_t Bytes, const char* For = nullptr) noexcept;
    // "Out of memory while " and Activity: a request of unknown size inside an operation.
    static EOutOfMemory While(const char* Activity) noexcept;
    // A size no allocation could meet, described by the caller.
    explicit EOutOfMemory(std::string Message) noexcept : Exception(std::move(Message)) {}
};

// A picture that no registered format can take.
class EInvalidGraphic : public Exception {
public:
    using Exception::Exception;
};
