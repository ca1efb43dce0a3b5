#pragma once
// Stand-ins for the run-time library's streams: the abstract stream, a memory stream and a
// file stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Object.h"

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// lseek on an open file descriptor; EStreamError naming FileName when the system refuses.
int64_t SeekHandle(int Handle, int64_t Offset, TSeekOrigin Origin, const std::string& FileName);

class TStream : public TObject {
public:
    std::string ClassName() const override { return "TStream"; }

    // Move up to Count bytes; return how many moved.
    virtual size_t Read(void* Buffer, size_t Count) = 0;
    virtual size_t Write(const void* Buffer, size_t Count) = 0;
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

    // Exactly Count bytes, or EReadError / EWriteError naming the shortfall.
    void ReadBuffer(void* Buffer, size_t Count);
    void WriteBuffer(const void* Buffer, size_t Count);

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t Pos) { Seek(Pos, TSeekOrigin::soBeginning); }
    int64_t Size();

protected:
    // The read error of ReadBuffer when the data ends after Done of Count bytes.
    virtual std::string EndOfDataMessage(size_t Count, size_t Done) const;
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    TMemoryStream(const void* Data, size_t Count);
    std::string ClassName() const override { return "TMemoryStream"; }

    size_t Read(void* Buffer, size_t Count) override;
    size_t Write(const void* Buffer, size_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    void SetSize(size_t NewSize);
    void Clear();
    const uint8_t* Memory() const { return FData.data(); }
    const std::vector<uint8_t>& Bytes() const { return FData; }

private:
    std::vector<uint8_t> FData;
    size_t FPosition = 0;
};

// Open modes, with the platform's values.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmCreate = 0xFFFF;

class TFileStream : public TStream {
public:
    // fmCreate makes the file or empties an existing one (EFCreateError on failure); the
    // other modes open an existing file (EFOpenError on failure). Reads and writes that the
    // system refuses raise EReadError / EWriteError with its reason. Reads from a regular
    // file or a block device go through a read-ahead buffer, so that many small reads cost
    // one system call per ReadAheadSize bytes; Position, Seek and Write see the stream where
    // its reader stands. A pipe, a FIFO, a socket or a terminal is read for exactly what is
    // asked, so that no byte past what the reader takes leaves it.
    TFileStream(const std::string& FileName, uint16_t Mode);
    ~TFileStream() override;
    std::string ClassName() const override { return "TFileStream"; }

    size_t Read(void* Buffer, size_t Count) override;
    size_t Write(const void* Buffer, size_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    const std::string& FileName() const { return FFileName; }
    // False for a pipe or a terminal, which have no position.
    bool Seekable() const;

    static constexpr size_t ReadAheadSize = 64 * 1024;

protected:
    std::string EndOfDataMessage(size_t Count, size_t Done) const override;

private:
    size_t ReadHandle(void* Buffer, size_t Count);
    // Gives the bytes read ahead but not taken back to the file, where it has a position.
    void DropReadAhead();

    std::string FFileName;
    int FHandle = -1;
    bool FReadsAhead = false;          // the file can take back what was read ahead
    std::unique_ptr<uint8_t[]> FAhead; // made by the first read that needs it
    size_t FAheadStart = 0;            // the next byte for the reader
    size_t FAheadEnd = 0;              // one past the last byte read ahead
};
