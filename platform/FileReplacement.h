#pragma once
// A file written whole through a stream: a regular file is replaced only by complete new
// contents, anything else is written in place as a created file stream would write it.

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/Stream.h"

// What each kind of target gets:
// - a regular file, or a name not yet taken: the bytes go to a new file beside it, which
//   takes the target's place at Commit; until then, and after a failure, the target is as
//   it was. The new file carries the target's owner and group and never more than its
//   permission bits (0600 for a name not yet taken) from its creation, and the final mode
//   from Commit on (the target's own, or what the umask allows). A symbolic link stays a
//   link.
// - a regular file beside which no new file can be made or filled (a folder the process
//   cannot write, no room for a second copy), whose owner and group a new file cannot take,
//   or whose name cannot be given to another file (mounted over it); every target that is
//   not a regular file (FIFO, device) and every name of an open descriptor (/dev/stdout):
//   written in place, as TFileStream's fmCreate does; a failure there leaves the bytes
//   written so far.
// - a target that can be neither replaced nor written: EFCreateError from TFileStream.
// The stream starts at position 0 and is written sequentially.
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

    // True while the bytes go straight into the target.
    bool InPlace() const { return FInPlace != nullptr; }

private:
    bool CreateBeside(const std::string& Target, mode_t Mode);
    void OpenInPlace();
    void MoveIntoTarget();
    void Discard();

    std::string FFileName;
    std::string FTarget;   // where the new file goes: FFileName with its links followed
    std::string FTempName; // the new file beside FTarget, while it exists
    int FHandle = -1;      // open on FTempName
    std::unique_ptr<TFileStream> FInPlace;

    bool FTargetExisted = false;
    mode_t FFinalMode = 0;
    uid_t FOwner = 0;
    gid_t FGroup = 0;
};
