#pragma once
// A file written whole through a stream: a regular file is replaced only by complete new
// contents, and a target written in place gets bytes only once all of them are known.

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/Stream.h"

// What each kind of target gets:
// - a regular file with one name, or a name not yet taken: the bytes go to a new file in the
//   same folder (unnamed where the file system allows it), which takes the target's place at
//   Commit; until then, and after any failure (a full disk, an I/O error), the target is as
//   it was and the new file is gone. The new file is open to its owner only while the save
//   runs; it has the target's owner, group and extended attributes from its creation and
//   takes the target's exact mode (set-id and sticky bits included) and access control list
//   at Commit, is synced, renamed over the target, and the folder synced. A name not yet
//   taken gets what open(name, 0666) would give it there (the umask, or the folder's default
//   access list). A symbolic link stays a link.
// - in place, where a new file cannot take the target's place: a file with several hard
//   links (so that every name shows the new picture), a folder the process cannot write or
//   that is append-only, an owner, group, access list or security attribute that a new file
//   of this process cannot have, a file mounted over its own name; every target that is not
//   a regular file (FIFO, device) and every name of an open descriptor (/dev/stdout,
//   /dev/fd/N). Opened at once and written at Commit from the complete datastream held in
//   memory; a regular file gets its room reserved without growing first, then is
//   overwritten, cut to the new length and synced. A crash or an I/O error while it is
//   overwritten leaves it torn: the start of the new datastream, then the rest of the old.
// - a target that can be neither replaced nor written: EFCreateError naming it, before any
//   byte of the encode.
// A system call that fails raises the stream error naming the file, with the system's
// reason; one interrupted by a signal is made again. The stream starts at position 0 and is
// written sequentially.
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

    bool CreateBeside(const std::string& Target, const struct stat* Old);
    bool CarryAttributes(const std::string& Source);
    void NameNewFile();
    void OpenInPlace();
    void Flush();
    template <typename F> void FillInPlace(uint64_t Size, F&& Next);
    void MoveIntoTarget();
    [[noreturn]] void Fail(int Error) const;

    std::string FFileName;
    std::string FTarget;     // where the new file goes: FFileName with its links followed
    TOwnedFile FNew;         // the new file beside FTarget, while it exists
    bool FUnnamed = false;   // FNew has no name until Commit links it into the folder
    std::string FAccessList; // the target's access list, given to FNew at Commit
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
