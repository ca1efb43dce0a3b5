/*
 * Moves bytes between callers and either a memory block or an open file descriptor, behind one
 * read, write and seek interface. The exact-count transfers loop over the virtual Read and Write,
 * and position and size are derived from Seek, so a new stream type needs just those three. The
 * file stream keeps a read-ahead buffer in front of its descriptor, so the system's offset can
 * stand beyond the point its reader has reached. Write and Seek must settle that difference before
 * they touch the file.
 */
#include "platform/Stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Exception.h"
#include "platform/SystemCall.h"

void TStream::ReadBuffer(void* Buffer, size_t Count) {
    size_t Done = 0;
    while (Done < Count) {
        // A short read is not an error, for instance when the read-ahead buffer holds just a few
        // more bytes, so the loop asks again for the rest. When the data ends early, the bytes
        // already read stay in Buffer and the position stays past them.
        const size_t Got = Read(static_cast<uint8_t*>(Buffer) + Done, Count - Done);
        if (Got == 0)
            throw EReadError(EndOfDataMessage(Count, Done));
        Done += Got;
    }
}

void TStream::WriteBuffer(const void* Buffer, size_t Count) {
    size_t Done = 0;
    while (Done < Count) {
        const size_t Put = Write(static_cast<const uint8_t*>(Buffer) + Done, Count - Done);
        // A Write that moves nothing must end the loop, which would otherwise spin forever.
        if (Put == 0)
            throw EWriteError("Stream write error: " + std::to_string(Count) + " bytes to write, " +
                              std::to_string(Done) + " written");
        Done += Put;
    }
}

std::string TStream::EndOfDataMessage(size_t Count, size_t Done) const {
    return "Stream read error: " + std::to_string(Count) + " bytes requested, " +
           std::to_string(Done) + " available";
}

int64_t TStream::Size() {
    // The position is saved and put back because the size is found by seeking to the end. On a
    // file stream those seeks also discard the read-ahead, so the next small read fills it again.
    const int64_t Pos = Position();
    const int64_t End = Seek(0, TSeekOrigin::soEnd);
    Seek(Pos, TSeekOrigin::soBeginning);
    return End;
}

TMemoryStream::TMemoryStream(const void* Data, size_t Count)
    : FData(static_cast<const uint8_t*>(Data), static_cast<const uint8_t*>(Data) + Count) {}

size_t TMemoryStream::Read(void* Buffer, size_t Count) {
    // Seek allows a position past the end; this test also keeps the subtraction below from
    // wrapping around.
    if (FPosition >= FData.size())
        return 0;
    const size_t N = std::min(Count, FData.size() - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, N);
    FPosition += N;
    return N;
}

size_t TMemoryStream::Write(const void* Buffer, size_t Count) {
    // Without this return, an empty write with the position past the end would still grow the
    // data.
    if (Count == 0)
        return 0;
    // Writing past the end fills the gap with zeros: with 4 bytes held, position 6 and Count 2,
    // the data grows to 8 bytes and bytes 4 and 5 are zero.
    if (FPosition + Count > FData.size())
        FData.resize(FPosition + Count);
    std::memcpy(FData.data() + FPosition, Buffer, Count);
    FPosition += Count;
    return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t Base = 0;
    if (Origin == TSeekOrigin::soCurrent)
        Base = int64_t(FPosition);
    else if (Origin == TSeekOrigin::soEnd)
        Base = int64_t(FData.size());
    const int64_t Target = Base + Offset;
    // Checked before the position is stored, so a refused seek leaves the stream where it was.
    if (Target < 0)
        throw EStreamError("Stream seek error: position " + std::to_string(Target));
    FPosition = size_t(Target);
    return Target;
}

void TMemoryStream::SetSize(size_t NewSize) {
    FData.resize(NewSize);
    FPosition = std::min(FPosition, NewSize);
}

void TMemoryStream::Clear() {
    FData.clear();
    FPosition = 0;
}

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode) : FFileName(FileName) {
    // Has to be tested before the access bits: fmCreate & 3 is 3, which would fall through to
    // read-only below.
    if (Mode == fmCreate) {
        FHandle = RetryOnInterrupt(
            [&] { return ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
        if (FHandle < 0)
            throw EFCreateError("Cannot create file \"" + FileName + "\": " + std::strerror(errno));
    } else {
        const int Flags = (Mode & 3) == fmOpenWrite       ? O_WRONLY
                          : (Mode & 3) == fmOpenReadWrite ? O_RDWR
                                                          : O_RDONLY;
        FHandle = RetryOnInterrupt([&] { return ::open(FileName.c_str(), Flags | O_CLOEXEC); });
        if (FHandle < 0)
            throw EFOpenError("Cannot open file \"" + FileName + "\": " + std::strerror(errno));
    }
    struct stat St {};
    // If fstat fails, the stream simply reads unbuffered.
    FReadsAhead = ::fstat(FHandle, &St) == 0 && (S_ISREG(St.st_mode) || S_ISBLK(St.st_mode));
}

TFileStream::~TFileStream() {
    if (FHandle >= 0)
        ::close(FHandle);
}

size_t TFileStream::ReadHandle(void* Buffer, size_t Count) {
    const ssize_t N = RetryOnInterrupt([&] { return ::read(FHandle, Buffer, Count); });
    if (N < 0)
        throw EReadError("Cannot read file \"" + FFileName + "\": " + std::strerror(errno));
    return size_t(N);
}

size_t TFileStream::Read(void* Buffer, size_t Count) {
    if (Count == 0)
        return 0;
    if (FAheadStart == FAheadEnd) {
        // A request at least as large as the buffer goes straight into the caller's memory, which
        // saves a copy.
        if (Count >= ReadAheadSize || !FReadsAhead)
            return ReadHandle(Buffer, Count);
        if (!FAhead)
            FAhead = std::make_unique_for_overwrite<uint8_t[]>(ReadAheadSize);
        // The start must be back at 0 before the end takes the new length. A length of 0 leaves
        // the buffer empty and makes this Read return 0, the end of the file.
        FAheadStart = FAheadEnd = 0;
        FAheadEnd = ReadHandle(FAhead.get(), ReadAheadSize);
    }
    const size_t N = std::min(Count, FAheadEnd - FAheadStart);
    std::memcpy(Buffer, FAhead.get() + FAheadStart, N);
    FAheadStart += N;
    return N;
}

void TFileStream::DropReadAhead() {
    // After a fill of 65536 bytes of which the reader took 100, the descriptor stands at 65536 and
    // moves back by 65436 to 100.
    const size_t Unread = FAheadEnd - FAheadStart;
    // Kept for the reader where the file refuses them back.
    if (Unread != 0 && ::lseek(FHandle, -off_t(Unread), SEEK_CUR) < 0)
        return;
    FAheadStart = FAheadEnd = 0;
}

size_t TFileStream::Write(const void* Buffer, size_t Count) {
    // Otherwise the bytes would land where the read-ahead stopped instead of where the reader
    // stands.
    DropReadAhead();
    const ssize_t N = RetryOnInterrupt([&] { return ::write(FHandle, Buffer, Count); });
    if (N < 0)
        throw EWriteError("Cannot write file \"" + FFileName + "\": " + std::strerror(errno));
    return size_t(N);
}

std::string TFileStream::EndOfDataMessage(size_t Count, size_t Done) const {
    return "Cannot read file \"" + FFileName + "\": the file ends early (" + std::to_string(Count) +
           " bytes requested, " + std::to_string(Done) + " available)";
}

bool TFileStream::Seekable() const {
    return ::lseek(FHandle, 0, SEEK_CUR) >= 0;
}

int64_t SeekHandle(int Handle, int64_t Offset, TSeekOrigin Origin, const std::string& FileName) {
    const int Whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : Origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    const off_t Result = ::lseek(Handle, Offset, Whence);
    if (Result < 0)
        throw EStreamError("Cannot seek in \"" + FileName + "\": " + std::strerror(errno));
    return Result;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // The descriptor is this many bytes ahead of the reader, so relative moves are corrected by
    // it. With the descriptor at 65536 and 65436 unread, a move of +50 becomes 50 - 65436 and ends
    // at 150.
    const int64_t Unread = int64_t(FAheadEnd - FAheadStart);
    // Asking for the position changes nothing, so the buffer is kept.
    if (Origin == TSeekOrigin::soCurrent && Offset == 0)
        return SeekHandle(FHandle, 0, Origin, FFileName) - Unread;
    // Only once the system has taken the new position: a pipe keeps what was read ahead.
    const int64_t Result = SeekHandle(
        FHandle, Origin == TSeekOrigin::soCurrent ? Offset - Unread : Offset, Origin, FFileName);
    FAheadStart = FAheadEnd = 0;
    return Result;
}
