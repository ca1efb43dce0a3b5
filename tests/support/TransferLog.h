#pragma once
// A memory stream that records the size of every transfer asked of it, to show how the codec
// moves bytes between libpng and a stream.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/Stream.h"

class TTransferLog : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;

    std::vector<size_t> Reads;  // Count of each Read call
    std::vector<size_t> Writes; // Count of each Write call

    size_t Read(void* Buffer, size_t Count) override {
        Reads.push_back(Count);
        return TMemoryStream::Read(Buffer, Count);
    }
    size_t Write(const void* Buffer, size_t Count) override {
        Writes.push_back(Count);
        return TMemoryStream::Write(Buffer, Count);
    }

    static size_t Largest(const std::vector<size_t>& Counts) {
        return Counts.empty() ? 0 : *std::max_element(Counts.begin(), Counts.end());
    }
};
