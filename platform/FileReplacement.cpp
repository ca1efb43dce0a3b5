#include "platform/FileReplacement.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Exception.h"

namespace {

namespace fs = std::filesystem;

// The file a name stands for, its symbolic links followed, so that a link stays a link;
// empty when the links cannot be followed (a loop, an unreadable link) or lead to an open
// descriptor.
std::string ResolveLinks(const std::string& FileName) {
    fs::path Path(FileName);
    for (int Hops = 0; Hops < 40; ++Hops) {
        std::error_code Ec;
        const fs::file_status Status = fs::symlink_status(Path, Ec);
        if (Ec || Status.type() != fs::file_type::symlink)
            return Path.string();
        // A descriptor's file (/dev/stdout, /proc/self/fd/N): the descriptor would keep the
        // replaced file, so it is written in place.
        if (Path.string().starts_with("/proc/"))
            return {};
        const fs::path Link = fs::read_symlink(Path, Ec);
        if (Ec)
            return {};
        Path = Link.is_absolute() ? Link : Path.parent_path() / Link;
    }
    return {};
}

// The process's umask, read without changing it; the strictest one when it cannot be read.
mode_t CurrentUmask() {
    std::ifstream Status("/proc/self/status");
    std::string Line;
    while (std::getline(Status, Line))
        if (Line.starts_with("Umask:"))
            return mode_t(std::strtoul(Line.c_str() + 6, nullptr, 8)) & 0777;
    return 0077;
}

} // namespace

TFileReplacement::TFileReplacement(const std::string& FileName) : FFileName(FileName) {
    struct stat Old {};
    if (::stat(FileName.c_str(), &Old) != 0) {
        // A name not yet taken, perhaps through a dangling link; anything else is for the
        // in-place open to report.
        const std::string Target = errno == ENOENT ? ResolveLinks(FileName) : std::string();
        FFinalMode = 0666 & ~CurrentUmask();
        if (Target.empty() || !CreateBeside(Target, 0600))
            OpenInPlace();
        return;
    }
    // FIFOs, devices, folders and the like: nothing may be created beside them.
    if (!S_ISREG(Old.st_mode)) {
        OpenInPlace();
        return;
    }
    const std::string Target = ResolveLinks(FileName);
    struct stat Resolved {};
    // The links may have changed since: only the file found above is replaced.
    const bool Found = !Target.empty() && ::stat(Target.c_str(), &Resolved) == 0 &&
                       Resolved.st_dev == Old.st_dev && Resolved.st_ino == Old.st_ino;
    // A file this process may not write is refused in place, with the platform's message.
    if (!Found || ::faccessat(AT_FDCWD, Target.c_str(), W_OK, AT_EACCESS) != 0) {
        OpenInPlace();
        return;
    }
    FTargetExisted = true;
    FFinalMode = Old.st_mode & 07777;
    FOwner = Old.st_uid;
    FGroup = Old.st_gid;
    if (!CreateBeside(Target, Old.st_mode & 0777))
        OpenInPlace();
}

TFileReplacement::~TFileReplacement() {
    Discard();
}

bool TFileReplacement::CreateBeside(const std::string& Target, mode_t Mode) {
    const fs::path TargetPath(Target);
    // Hidden, and short enough for any name the target may have.
    std::string Base(1, '.');
    Base.append(TargetPath.filename().string(), 0, 100);
    Base += '.';
    // Only the process and the moment tell the names apart; O_EXCL settles the rest.
    static std::atomic<unsigned> Serial{0};
    const auto Now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int Attempt = 0;; ++Attempt) {
        const std::string Name =
            (TargetPath.parent_path() /
             (Base + std::to_string(::getpid()) + "-" + std::to_string(Serial++) + "-" +
              std::to_string(Now % 1000000007) + ".tmp"))
                .string();
        // Never wider than the target: others must not read the new contents early.
        const int Handle = ::open(Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
        if (Handle >= 0) {
            FHandle = Handle;
            FTempName = Name;
            FTarget = Target;
            break;
        }
        if (errno != EEXIST || Attempt == 100)
            return false;
    }
    // Before any byte: a new file that cannot belong to the target's owner and group would
    // take their access away, so such a target is written in place instead.
    if (FTargetExisted && ::fchown(FHandle, FOwner, FGroup) != 0) {
        Discard();
        return false;
    }
    return true;
}

void TFileReplacement::OpenInPlace() {
    FInPlace = std::make_unique<TFileStream>(FFileName, fmCreate);
}

void TFileReplacement::Discard() {
    if (FHandle >= 0)
        ::close(FHandle);
    FHandle = -1;
    if (!FTempName.empty())
        ::unlink(FTempName.c_str());
    FTempName.clear();
}

// From here on the target itself takes the bytes, starting with those that had reached the
// new file. Out of room, the old file makes room by being emptied first.
void TFileReplacement::MoveIntoTarget() {
    const off_t Position = ::lseek(FHandle, 0, SEEK_CUR);
    struct stat New {};
    if (Position < 0 || ::fstat(FHandle, &New) != 0)
        return;
    std::vector<uint8_t> Written(size_t(New.st_size));
    for (size_t Done = 0; Done < Written.size();) {
        const ssize_t N =
            ::pread(FHandle, Written.data() + Done, Written.size() - Done, off_t(Done));
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            return;
        Done += size_t(N);
    }
    Discard();
    OpenInPlace();
    FInPlace->WriteBuffer(Written.data(), Written.size());
    FInPlace->SetPosition(Position);
}

size_t TFileReplacement::Read(void* Buffer, size_t Count) {
    if (FInPlace)
        return FInPlace->Read(Buffer, Count);
    for (;;) {
        const ssize_t N = ::read(FHandle, Buffer, Count);
        if (N >= 0)
            return size_t(N);
        if (errno != EINTR)
            return 0;
    }
}

size_t TFileReplacement::Write(const void* Buffer, size_t Count) {
    if (FInPlace)
        return FInPlace->Write(Buffer, Count);
    for (;;) {
        const ssize_t N = ::write(FHandle, Buffer, Count);
        if (N >= 0)
            return size_t(N);
        if (errno == EINTR)
            continue;
        if (errno != ENOSPC && errno != EDQUOT)
            return 0;
        MoveIntoTarget();
        return FInPlace ? FInPlace->Write(Buffer, Count) : 0;
    }
}

int64_t TFileReplacement::Seek(int64_t Offset, TSeekOrigin Origin) {
    if (FInPlace)
        return FInPlace->Seek(Offset, Origin);
    return SeekHandle(FHandle, Offset, Origin, FFileName);
}

void TFileReplacement::Commit() {
    if (FInPlace) {
        FInPlace.reset();
        return;
    }
    if (FHandle < 0)
        return;
    // On disk before the rename, so that a crash leaves the old file or the new one.
    if (::fsync(FHandle) != 0)
        throw EWriteError("Cannot write file \"" + FFileName + "\": " + std::strerror(errno));
    // After the owner is set, which clears the set-id bits.
    ::fchmod(FHandle, FFinalMode);
    if (::rename(FTempName.c_str(), FTarget.c_str()) != 0) {
        const int Error = errno;
        // A file mounted over its name, or a name on another file system: only the file
        // itself can take the contents.
        if (Error == EBUSY || Error == EXDEV) {
            MoveIntoTarget();
            if (FInPlace) {
                FInPlace.reset();
                return;
            }
        }
        Discard();
        throw EFCreateError("Cannot create file \"" + FFileName + "\": " + std::strerror(Error));
    }
    FTempName.clear();
    Discard();
}
