#include "platform/FileReplacement.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/Exception.h"
#include "platform/SystemCall.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* AccessListAttribute = "system.posix_acl_access";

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

// The whole of Count bytes, or false with errno telling why.
bool WriteAll(int Handle, const uint8_t* Data, size_t Count) {
    while (Count > 0) {
        const ssize_t N = RetryOnInterrupt([&] { return ::write(Handle, Data, Count); });
        if (N <= 0) {
            if (N == 0)
                errno = EIO;
            return false;
        }
        Data += N;
        Count -= size_t(N);
    }
    return true;
}

// Attributes that decide who may reach the file: a new file that cannot carry them must not
// take the target's place.
bool GuardsAccess(std::string_view Name) {
    return Name.starts_with("system.posix_acl_") || Name.starts_with("security.");
}

// The names of a file's extended attributes, each ended by a zero byte; false when they
// cannot be listed (none at all where the file system has no attributes).
bool ListAttributes(const std::string& Path, std::vector<char>& Names) {
    for (;;) {
        const ssize_t Size = ::llistxattr(Path.c_str(), nullptr, 0);
        if (Size < 0) {
            Names.clear();
            return errno == ENOTSUP;
        }
        Names.resize(size_t(Size));
        const ssize_t Got = ::llistxattr(Path.c_str(), Names.data(), Names.size());
        if (Got >= 0) {
            Names.resize(size_t(Got));
            return true;
        }
        if (errno != ERANGE) // grown since its size was asked
            return false;
    }
}

bool ReadAttribute(const std::string& Path, const char* Name, std::vector<char>& Value) {
    for (;;) {
        const ssize_t Size = ::lgetxattr(Path.c_str(), Name, nullptr, 0);
        if (Size < 0)
            return false;
        Value.resize(size_t(Size));
        const ssize_t Got = ::lgetxattr(Path.c_str(), Name, Value.data(), Value.size());
        if (Got >= 0) {
            Value.resize(size_t(Got));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
}

} // namespace

void TFileReplacement::TOwnedFile::Release() {
    if (Handle >= 0) {
        ::close(Handle);
        if (!Name.empty())
            ::unlink(Name.c_str());
    }
    Handle = -1;
    Name.clear();
}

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
    if (CreateBeside(Target, Old.st_mode & 0777) && CarryAttributes(Target))
        return;
    FNew.Release();
    OpenInPlace();
}

TFileReplacement::~TFileReplacement() = default;

bool TFileReplacement::CreateBeside(const std::string& Target, mode_t Mode) {
    const fs::path TargetPath(Target);
    // Hidden, and short enough for any name the target may have.
    std::string Base(1, '.');
    Base.append(TargetPath.filename().string(), 0, 100);
    Base += '.';
    FBuffer = std::make_unique_for_overwrite<uint8_t[]>(BufferSize);
    // Only the process and the moment tell the names apart; O_EXCL settles the rest.
    static std::atomic<unsigned> Serial{0};
    const auto Now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int Attempt = 0;; ++Attempt) {
        // Named before it exists: from its creation on, FNew removes it whatever fails.
        FNew.Name = (TargetPath.parent_path() /
                     (Base + std::to_string(::getpid()) + "-" + std::to_string(Serial++) + "-" +
                      std::to_string(Now % 1000000007) + ".tmp"))
                        .string();
        // Never wider than the target: others must not read the new contents early.
        FNew.Handle = RetryOnInterrupt(
            [&] { return ::open(FNew.Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, Mode); });
        if (FNew.Handle >= 0)
            break;
        const int Error = errno;
        FNew.Name.clear();
        // No room for a second copy is a failed save, never a reason to write in place.
        if (Error == ENOSPC || Error == EDQUOT)
            throw EFCreateError("Cannot create file \"" + FFileName +
                                "\": " + std::strerror(Error));
        if (Error != EEXIST || Attempt == 100)
            return false;
    }
    FTarget = Target;
    // Before any byte: a new file that cannot belong to the target's owner and group would
    // take their access away, so such a target is written in place instead.
    return !FTargetExisted || ::fchown(FNew.Handle, FOwner, FGroup) == 0;
}

// The target's access control list and extended attributes onto the new file, so that its
// place gives no one more access than before; false when one that guards access cannot be
// carried over. Those the process may not set (trusted.* for a user) stay behind.
bool TFileReplacement::CarryAttributes(const std::string& Source) {
    std::vector<char> Names;
    if (!ListAttributes(Source, Names))
        return false;
    bool CarriedAccessList = false;
    std::vector<char> Value;
    for (size_t At = 0; At < Names.size(); At += std::strlen(Names.data() + At) + 1) {
        const char* Name = Names.data() + At;
        const bool Carried =
            ReadAttribute(Source, Name, Value) &&
            RetryOnInterrupt(
                [&] { return ::fsetxattr(FNew.Handle, Name, Value.data(), Value.size(), 0); }) == 0;
        if (!Carried && GuardsAccess(Name))
            return false;
        CarriedAccessList |= Carried && std::strcmp(Name, AccessListAttribute) == 0;
    }
    // The folder's default list gave the new file an access list that the target lacks.
    return CarriedAccessList || ::fremovexattr(FNew.Handle, AccessListAttribute) == 0 ||
           errno == ENODATA || errno == ENOTSUP;
}

void TFileReplacement::OpenInPlace() {
    FInPlace.Handle = RetryOnInterrupt(
        [&] { return ::open(FFileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); });
    if (FInPlace.Handle < 0)
        throw EFCreateError("Cannot create file \"" + FFileName + "\": " + std::strerror(errno));
    struct stat St {};
    FInPlaceRegular = ::fstat(FInPlace.Handle, &St) == 0 && S_ISREG(St.st_mode);
}

void TFileReplacement::Fail(int Error) const {
    throw EWriteError("Cannot write file \"" + FFileName + "\": " + std::strerror(Error));
}

void TFileReplacement::Flush() {
    const size_t Count = FBuffered;
    FBuffered = 0;
    if (Count != 0 && !WriteAll(FNew.Handle, FBuffer.get(), Count))
        Fail(errno);
}

size_t TFileReplacement::Read(void* Buffer, size_t Count) {
    if (InPlace())
        return FContents.Read(Buffer, Count);
    Flush();
    const ssize_t N = RetryOnInterrupt([&] { return ::read(FNew.Handle, Buffer, Count); });
    if (N < 0)
        throw EReadError("Cannot read file \"" + FFileName + "\": " + std::strerror(errno));
    return size_t(N);
}

size_t TFileReplacement::Write(const void* Buffer, size_t Count) {
    if (InPlace())
        return FContents.Write(Buffer, Count);
    if (FBuffered + Count > BufferSize) {
        Flush();
        if (Count >= BufferSize) {
            if (!WriteAll(FNew.Handle, static_cast<const uint8_t*>(Buffer), Count))
                Fail(errno);
            return Count;
        }
    }
    std::memcpy(FBuffer.get() + FBuffered, Buffer, Count);
    FBuffered += Count;
    return Count;
}

int64_t TFileReplacement::Seek(int64_t Offset, TSeekOrigin Origin) {
    if (InPlace())
        return FContents.Seek(Offset, Origin);
    Flush();
    return SeekHandle(FNew.Handle, Offset, Origin, FFileName);
}

// The target open in place takes Size bytes that Next hands out piece by piece. A regular
// file has the room reserved first, so that a full disk fails before its first byte is
// overwritten, and is cut to the new length last.
template <typename F> void TFileReplacement::FillInPlace(uint64_t Size, F&& Next) {
    if (FInPlaceRegular && Size != 0) {
        int Error = 0;
        do
            Error = ::posix_fallocate(FInPlace.Handle, 0, off_t(Size));
        while (Error == EINTR);
        // Where the file system cannot reserve, the writing goes on unreserved.
        if (Error != 0 && Error != EOPNOTSUPP && Error != ENOSYS)
            Fail(Error);
    }
    for (uint64_t Done = 0; Done < Size;) {
        const auto [Data, Count] = Next(Done);
        if (!WriteAll(FInPlace.Handle, Data, Count))
            Fail(errno);
        Done += Count;
    }
    if (FInPlaceRegular &&
        RetryOnInterrupt([&] { return ::ftruncate(FInPlace.Handle, off_t(Size)); }) != 0)
        Fail(errno);
    const int Handle = FInPlace.Handle;
    FInPlace.Handle = -1;
    if (::close(Handle) != 0 && errno != EINTR)
        Fail(errno);
}

// For a target whose name cannot be given to the new file: the complete new contents are
// copied into it, a buffer at a time.
void TFileReplacement::MoveIntoTarget() {
    struct stat New {};
    if (::fstat(FNew.Handle, &New) != 0)
        Fail(errno);
    OpenInPlace();
    FillInPlace(uint64_t(New.st_size), [&](uint64_t Done) {
        const ssize_t N = RetryOnInterrupt(
            [&] { return ::pread(FNew.Handle, FBuffer.get(), BufferSize, off_t(Done)); });
        if (N <= 0)
            throw EReadError("Cannot read file \"" + FNew.Name +
                             "\": " + std::strerror(N == 0 ? EIO : errno));
        return std::pair<const uint8_t*, size_t>(FBuffer.get(), size_t(N));
    });
}

void TFileReplacement::Commit() {
    if (InPlace()) {
        const std::vector<uint8_t>& Bytes = FContents.Bytes();
        return FillInPlace(Bytes.size(), [&](uint64_t) {
            return std::pair<const uint8_t*, size_t>(Bytes.data(), Bytes.size());
        });
    }
    if (FNew.Handle < 0)
        return;
    Flush();
    // On disk before the rename, so that a crash leaves the old file or the new one.
    if (RetryOnInterrupt([&] { return ::fsync(FNew.Handle); }) != 0)
        Fail(errno);
    // After the owner is set, which clears the set-id bits.
    if (::fchmod(FNew.Handle, FFinalMode) != 0)
        Fail(errno);
    if (::rename(FNew.Name.c_str(), FTarget.c_str()) != 0) {
        const int Error = errno;
        // A file mounted over its name, or a name on another file system: only the file
        // itself can take the contents.
        if (Error != EBUSY && Error != EXDEV)
            throw EFCreateError("Cannot create file \"" + FFileName +
                                "\": " + std::strerror(Error));
        MoveIntoTarget();
        FNew.Release();
        return;
    }
    FNew.Name.clear(); // now the target's name
    FNew.Release();
}
