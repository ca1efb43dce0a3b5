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
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/Exception.h"
#include "platform/SystemCall.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* AccessListAttribute = "system.posix_acl_access";
constexpr const char* DefaultListAttribute = "system.posix_acl_default";

// An access list as the kernel hands it out: a little-endian version, then entries of tag,
// permissions and id.
constexpr size_t AclHeaderBytes = 4;
constexpr size_t AclEntryBytes = 8;
constexpr uint16_t AclUserObj = 0x01, AclGroupObj = 0x04, AclMask = 0x10, AclOther = 0x20;

uint16_t Le16(const char* At) {
    return uint16_t(uint8_t(At[0]) | uint8_t(At[1]) << 8);
}

std::string FolderOf(const std::string& Path) {
    const fs::path Parent = fs::path(Path).parent_path();
    return Parent.empty() ? std::string(".") : Parent.string();
}

// A magic link of /proc (/dev/fd/N leads through /proc/self/fd/N) names an open file, not a
// place in a folder; the folder holding a link tells which kind it is.
bool OnProcFileSystem(const std::string& Folder) {
    struct statfs Fs {};
    return ::statfs(Folder.c_str(), &Fs) != 0 || Fs.f_type == PROC_SUPER_MAGIC;
}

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
        // The descriptor would keep the replaced file, so it is written in place.
        if (OnProcFileSystem(FolderOf(Path.string())))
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

// The value of a file's attribute Name; false when it has none or it cannot be read. A link
// itself is read unless FollowLinks.
bool ReadAttribute(const std::string& Path, const char* Name, std::vector<char>& Value,
                   bool FollowLinks = false) {
    const auto Get = FollowLinks ? ::getxattr : ::lgetxattr;
    for (;;) {
        const ssize_t Size = Get(Path.c_str(), Name, nullptr, 0);
        if (Size < 0)
            return false;
        Value.resize(size_t(Size));
        const ssize_t Got = Get(Path.c_str(), Name, Value.data(), Value.size());
        if (Got >= 0) {
            Value.resize(size_t(Got));
            return true;
        }
        if (errno != ERANGE) // grown since its size was asked
            return false;
    }
}

// The permission bits open(..., 0666) gives a new file in Folder: a default access list
// there takes the umask's place.
mode_t NewFileMode(const std::string& Folder) {
    std::vector<char> Value;
    if (!ReadAttribute(Folder, DefaultListAttribute, Value, true) || Value.size() < AclHeaderBytes)
        return 0666 & ~CurrentUmask();
    const char* List = Value.data();
    mode_t Owner = 0, Group = 0, Mask = 0, Other = 0;
    bool HasMask = false;
    for (size_t At = AclHeaderBytes; At + AclEntryBytes <= Value.size(); At += AclEntryBytes) {
        const uint16_t Tag = Le16(List + At);
        const mode_t Perm = Le16(List + At + 2) & 7;
        if (Tag == AclUserObj)
            Owner = Perm;
        else if (Tag == AclGroupObj)
            Group = Perm;
        else if (Tag == AclMask)
            Mask = Perm, HasMask = true;
        else if (Tag == AclOther)
            Other = Perm;
    }
    return 0666 & (Owner << 6 | (HasMask ? Mask : Group) << 3 | Other);
}

// An access list that lets only the file's owner in: the mask, or the owning group where
// there is no mask, and the others get nothing.
std::string OwnerOnly(std::string List) {
    bool HasMask = false;
    for (size_t At = AclHeaderBytes; At + AclEntryBytes <= List.size(); At += AclEntryBytes)
        HasMask |= Le16(&List[At]) == AclMask;
    for (size_t At = AclHeaderBytes; At + AclEntryBytes <= List.size(); At += AclEntryBytes) {
        const uint16_t Tag = Le16(&List[At]);
        if (Tag == AclMask || Tag == AclOther || (!HasMask && Tag == AclGroupObj))
            List[At + 2] = List[At + 3] = 0;
    }
    return List;
}

// Whether Folder keeps every name made in it (chattr +a): the new file could never take the
// target's place nor be removed.
bool AppendOnly(const std::string& Folder) {
    const int Handle = RetryOnInterrupt(
        [&] { return ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (Handle < 0)
        return false;
    int Flags = 0;
    const bool Known = ::ioctl(Handle, FS_IOC_GETFLAGS, &Flags) == 0;
    ::close(Handle);
    return Known && (Flags & FS_APPEND_FL) != 0;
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
        if (!Target.empty())
            FFinalMode = NewFileMode(FolderOf(Target));
        if (Target.empty() || !CreateBeside(Target, nullptr))
            OpenInPlace();
        return;
    }
    // FIFOs, devices, folders and the like: nothing may be created beside them. Every name
    // of a file with several links must show the new picture.
    if (!S_ISREG(Old.st_mode) || Old.st_nlink > 1) {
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
    if (CreateBeside(Target, &Old) && CarryAttributes(Target))
        return;
    FNew.Release();
    OpenInPlace();
}

TFileReplacement::~TFileReplacement() = default;

// A hidden name beside FTarget, short enough for any name the target may have, that only the
// process and the moment tell apart; O_EXCL or linkat settles the rest.
static std::string TemporaryName(const std::string& Target) {
    static std::atomic<unsigned> Serial{0};
    const fs::path TargetPath(Target);
    std::string Base(1, '.');
    Base.append(TargetPath.filename().string(), 0, 100);
    const auto Now = std::chrono::steady_clock::now().time_since_epoch().count();
    return (TargetPath.parent_path() /
            (Base + "." + std::to_string(::getpid()) + "-" + std::to_string(Serial++) + "-" +
             std::to_string(Now % 1000000007) + ".tmp"))
        .string();
}

// The new file, open to its owner only; false where the folder takes no new file of this
// process (so the target is written in place), EFCreateError for any other failure.
bool TFileReplacement::CreateBeside(const std::string& Target, const struct stat* Old) {
    const std::string Folder = FolderOf(Target);
    if (AppendOnly(Folder))
        return false;
    // A file mounted over its name lies on another device than its folder.
    struct stat FolderStat {};
    if (Old != nullptr && ::stat(Folder.c_str(), &FolderStat) == 0 &&
        FolderStat.st_dev != Old->st_dev)
        return false;
    FBuffer = std::make_unique_for_overwrite<uint8_t[]>(BufferSize);
    FTarget = Target;
    // Unnamed, it can be neither opened by anyone else nor left behind by a killed process.
    FNew.Handle = RetryOnInterrupt(
        [&] { return ::open(Folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    FUnnamed = FNew.Handle >= 0;
    int Error = errno;
    // Where the file system has no unnamed files.
    if (!FUnnamed && (Error == EOPNOTSUPP || Error == EISDIR || Error == EINVAL)) {
        for (int Attempt = 0; Attempt <= 100; ++Attempt) {
            // Named before it exists: from its creation on, FNew removes it whatever fails.
            FNew.Name = TemporaryName(Target);
            FNew.Handle = RetryOnInterrupt([&] {
                return ::open(FNew.Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            });
            Error = errno;
            if (FNew.Handle >= 0 || Error != EEXIST)
                break;
        }
        if (FNew.Handle < 0)
            FNew.Name.clear();
    }
    if (FNew.Handle < 0) {
        // A folder closed to this process leaves the target itself; a full disk or an I/O
        // error is a failed save.
        if (Error == EACCES || Error == EPERM || Error == EROFS)
            return false;
        throw EFCreateError("Cannot create file \"" + FFileName + "\": " + std::strerror(Error));
    }
    // Before any byte: a new file that cannot belong to the target's owner and group would
    // take their access away, so such a target is written in place instead.
    if (Old == nullptr ||
        RetryOnInterrupt([&] { return ::fchown(FNew.Handle, FOwner, FGroup); }) == 0)
        return true;
    if (errno == EPERM)
        return false;
    throw EFCreateError("Cannot create file \"" + FFileName + "\": " + std::strerror(errno));
}

// The target's extended attributes onto the new file, and its access list narrowed to the
// owner until Commit, so that its place gives no one more access than before; false when one
// that guards access cannot be carried over. Those the process may not set (trusted.* for a
// user) stay behind.
bool TFileReplacement::CarryAttributes(const std::string& Source) {
    std::vector<char> Names;
    if (!ListAttributes(Source, Names))
        return false;
    bool HasAccessList = false;
    std::vector<char> Value;
    for (size_t At = 0; At < Names.size(); At += std::strlen(Names.data() + At) + 1) {
        const char* Name = Names.data() + At;
        const bool Read = ReadAttribute(Source, Name, Value);
        if (Read && std::strcmp(Name, AccessListAttribute) == 0) {
            HasAccessList = true;
            FAccessList.assign(Value.begin(), Value.end());
            continue;
        }
        const bool Carried =
            Read && RetryOnInterrupt([&] {
                        return ::fsetxattr(FNew.Handle, Name, Value.data(), Value.size(), 0);
                    }) == 0;
        if (!Carried && GuardsAccess(Name))
            return false;
    }
    if (HasAccessList) {
        const std::string Closed = OwnerOnly(FAccessList);
        return RetryOnInterrupt([&] {
                   return ::fsetxattr(FNew.Handle, AccessListAttribute, Closed.data(),
                                      Closed.size(), 0);
               }) == 0;
    }
    // The folder's default list gave the new file an access list that the target lacks.
    if (RetryOnInterrupt([&] { return ::fremovexattr(FNew.Handle, AccessListAttribute); }) == 0 ||
        errno == ENODATA || errno == ENOTSUP)
        return true;
    if (errno == EPERM)
        return false;
    throw EFCreateError("Cannot create file \"" + FFileName + "\": " + std::strerror(errno));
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
// file has the room reserved first without growing, so that a full disk fails before its
// first byte is overwritten and a failure later leaves no zeros after the old contents; it is
// cut to the new length and synced last.
template <typename F> void TFileReplacement::FillInPlace(uint64_t Size, F&& Next) {
    if (FInPlaceRegular && Size != 0) {
        // Where the file system cannot reserve, the writing goes on unreserved.
        if (RetryOnInterrupt([&] {
                return ::fallocate(FInPlace.Handle, FALLOC_FL_KEEP_SIZE, 0, off_t(Size));
            }) != 0 &&
            errno != EOPNOTSUPP && errno != ENOSYS)
            Fail(errno);
    }
    for (uint64_t Done = 0; Done < Size;) {
        const auto [Data, Count] = Next(Done);
        if (!WriteAll(FInPlace.Handle, Data, Count))
            Fail(errno);
        Done += Count;
    }
    if (FInPlaceRegular &&
        (RetryOnInterrupt([&] { return ::ftruncate(FInPlace.Handle, off_t(Size)); }) != 0 ||
         RetryOnInterrupt([&] { return ::fsync(FInPlace.Handle); }) != 0))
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

// Gives the unnamed new file a hidden name beside the target, for the rename.
void TFileReplacement::NameNewFile() {
    const std::string Self = "/proc/self/fd/" + std::to_string(FNew.Handle);
    for (int Attempt = 0;; ++Attempt) {
        std::string Name = TemporaryName(FTarget);
        if (::linkat(AT_FDCWD, Self.c_str(), AT_FDCWD, Name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT &&
             ::linkat(FNew.Handle, "", AT_FDCWD, Name.c_str(), AT_EMPTY_PATH) == 0)) {
            FNew.Name = std::move(Name);
            return;
        }
        if (errno != EEXIST || Attempt == 100)
            Fail(errno);
    }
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
    // Widened last, once the contents are complete: the access list, then the mode (after
    // the owner was set, which clears the set-id bits), which sets the list's mask to match.
    if (!FAccessList.empty() && RetryOnInterrupt([&] {
                                    return ::fsetxattr(FNew.Handle, AccessListAttribute,
                                                       FAccessList.data(), FAccessList.size(), 0);
                                }) != 0)
        Fail(errno);
    if (RetryOnInterrupt([&] { return ::fchmod(FNew.Handle, FFinalMode); }) != 0)
        Fail(errno);
    // On disk before the rename, so that a crash leaves the old file or the new one.
    if (RetryOnInterrupt([&] { return ::fsync(FNew.Handle); }) != 0)
        Fail(errno);
    if (FUnnamed)
        NameNewFile();
    // Opened before the rename, so that nothing after it can fail for want of memory.
    TOwnedFile Folder;
    Folder.Handle = RetryOnInterrupt(
        [&] { return ::open(FolderOf(FTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    const int FolderError = errno;
    if (::rename(FNew.Name.c_str(), FTarget.c_str()) != 0) {
        const int Error = errno;
        // A name on another file system, or a file mounted over its name since: only the
        // file itself can take the contents.
        if (Error != EBUSY && Error != EXDEV)
            throw EFCreateError("Cannot create file \"" + FFileName +
                                "\": " + std::strerror(Error));
        MoveIntoTarget();
        FNew.Release();
        return;
    }
    FNew.Name.clear(); // now the target's name
    FNew.Release();
    // The new name on disk too, so that a crash after the save keeps it. A folder this
    // process may not read cannot be synced; a file system that cannot sync folders says so
    // with EINVAL.
    int Error = FolderError;
    if (Folder.Handle >= 0)
        Error = RetryOnInterrupt([&] { return ::fsync(Folder.Handle); }) == 0 ? 0 : errno;
    if (Error != 0 && Error != EACCES && Error != EINVAL)
        Fail(Error);
}
