#pragma once
// A file written whole through a stream: a regular file is replaced only by complete new
// contents, and a target written in place gets bytes only once all of them are known.

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/Stream.h"

// What each kind of target gets:
// - a regular file, or a name not yet taken: the bytes go to a new file beside it, which
//   takes the target's place at Commit; until then, and after any failure (a full disk
//   included), the target is as it was and the new file is gone. The new file carries the
//   target's owner, group, access control list and extended attributes and never more than
//   its permission bits (0600 for a name not yet taken) from its creation, and the final
//   mode from Commit on (the target's own, or what the umask allows). A symbolic link stays
//   a link.
// - a regular file beside which no new file can be made (a folder the process cannot
//   write), whose owner and group, access control list or security attributes a new file
//   cannot take, or whose name cannot be given to another file (mounted over it); every
//   target that is not a regular file (FIFO, device) and every name of an open descriptor
//   (/dev/stdout): opened at once, written in place at Commit from the complete datastream
//   held in memory. A regular file gets its room reserved before its first byte is
//   overwritten, and its new length; a failed reservation leaves it as it was.
// - a target that can be neither replaced nor written: EFCreateError naming it.
// A system call that fails raises the stream error naming the file, with the system's
// reason. The stream starts at position 0 and is written sequentially.
class TFileReplacement : public TStream {
public:
    explicit TFileReplacement(const std::string& FileName);
    ~TFileReplacement() override;
    TFileReplacement(const TFileReplacement&) = delete;
    TFileReplacement& operator=(const TFileReplacement&) = delete;
    std::string ClassName() const override { return "TFileReplacement"; }

    size_t Read(void* Buffer, size_t Count) override;
    size_t Write(const void* Buffer, size_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    // Puts the complete contents in the target's place and closes the file. Without it the
    // destructor discards a new file and leaves the target alone.
    void Commit();

    // True when the target itself takes the bytes at Commit.
    bool InPlace() const { return FInPlace.Handle >= 0; }

    // Writes to the new file go out in pieces of this size.
    static constexpr size_t BufferSize = 64 * 1024;

private:
    // A descriptor, closed with its owner; a file given a Name is removed then as well.
    struct TOwnedFile {
        int Handle = -1;
        std::string Name;
        TOwnedFile() = default;
        TOwnedFile(const TOwnedFile&) = delete;
        TOwnedFile& operator=(const TOwnedFile&) = delete;
        ~TOwnedFile() { Release(); }
        void Release();
    };

    bool CreateBeside(const std::string& Target, mode_t Mode);
    bool CarryAttributes(const std::string& Source);
    void OpenInPlace();
    void Flush();
    template <typename F> void FillInPlace(uint64_t Size, F&& Next);
    void MoveIntoTarget();
    [[noreturn]] void Fail(int Error) const;

    std::string FFileName;
    std::string FTarget; // where the new file goes: FFileName with its links followed
    TOwnedFile FNew;     // the new file beside FTarget, while it exists
    std::unique_ptr<uint8_t[]> FBuffer; // bytes for FNew not yet written
    size_t FBuffered = 0;

    TOwnedFile FInPlace;          // the target, open for writing in place
    bool FInPlaceRegular = false; // reserved, overwritten and cut to the new length
    TMemoryStream FContents;      // what the target gets in place, whole

    bool FTargetExisted = false;
    mode_t FFinalMode = 0;
    uid_t FOwner = 0;
    gid_t FGroup = 0;
};
