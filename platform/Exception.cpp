/*
 * Builds out-of-memory errors while the heap may be exhausted: a throw while the detailed text is
 * composed is swallowed and the short fixed text used instead.
 */
#include "platform/Exception.h"

#include <new>
#include <string>

namespace {

constexpr const char* Fixed = "Out of memory";

// The detailed message, or the fixed one when building it meets the exhausted heap.
template <typename F> std::string MessageOr(F&& Build) noexcept {
    try {
        return Build();
    } catch (...) {
        // Must not throw, as noexcept would end the process; 13 characters fit the in-object
        // buffer of common std::string implementations.
        return Fixed;
    }
}

} // namespace

EOutOfMemory::EOutOfMemory() noexcept : Exception(Fixed) {}

EOutOfMemory::EOutOfMemory(uint64_t Bytes, const char* For) noexcept
    : Exception(MessageOr([&] {
          std::string Message =
              std::string(Fixed) + ": cannot allocate " + std::to_string(Bytes) + " bytes";
          if (For != nullptr)
              Message.append(" for ").append(For);
          return Message;
      })) {}

EOutOfMemory EOutOfMemory::While(const char* Activity) noexcept {
    return EOutOfMemory(MessageOr([&] { return std::string(Fixed) + " while " + Activity; }));
}
