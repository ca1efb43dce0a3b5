// Saving to every kind of target a user may name: what reaches the target, what a failed save
// (a refused encode, a failure at the end, a full disk) leaves, the modes, owners, access
// lists and attributes, and that nothing is left beside the target.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "support/ImageIo.h"
#include "support/PngFixture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t NobodyUid = 65534;
constexpr gid_t NobodyGid = 65534;
constexpr uid_t DeniedUid = 1234; // a user that an access list shuts out

// Everything below a folder, relative to it, with what lstat says of it.
std::map<std::string, struct stat> Listing(const fs::path& Dir) {
    std::map<std::string, struct stat> Entries;
    std::error_code Ec;
    for (auto It = fs::recursive_directory_iterator(Dir, Ec); !Ec && It != fs::end(It);
         It.increment(Ec)) {
        struct stat St {};
        if (::lstat(It->path().c_str(), &St) == 0)
            Entries[It->path().lexically_relative(Dir).string()] = St;
    }
    return Entries;
}

std::vector<std::string> NamesOf(const std::map<std::string, struct stat>& Entries) {
    std::vector<std::string> Names;
    for (const auto& [Name, St] : Entries)
        Names.push_back(Name);
    return Names;
}

// Reads what a descriptor holds until its end or until nothing more is there.
Bytes Drain(int Handle) {
    Bytes Data;
    uint8_t Chunk[4096];
    for (;;) {
        const ssize_t N = ::read(Handle, Chunk, sizeof Chunk);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            return Data;
        Data.insert(Data.end(), Chunk, Chunk + N);
    }
}

// Every extended attribute of a file (its access list included), by name.
std::map<std::string, std::string> AttributesOf(const std::string& Path) {
    std::map<std::string, std::string> Values;
    std::vector<char> Names(65536);
    const ssize_t Size = ::listxattr(Path.c_str(), Names.data(), Names.size());
    for (ssize_t At = 0; At < Size; At += ssize_t(std::strlen(Names.data() + At)) + 1) {
        const char* Name = Names.data() + At;
        std::string Value(65536, '\0');
        const ssize_t N = ::getxattr(Path.c_str(), Name, Value.data(), Value.size());
        Value.resize(size_t(std::max<ssize_t>(N, 0)));
        Values[Name] = Value;
    }
    return Values;
}

// Whether User may open Path for reading; nothing when root cannot switch to that user.
std::optional<bool> CanRead(uid_t User, const std::string& Path) {
    std::fflush(nullptr);
    const pid_t Child = ::fork();
    if (Child < 0)
        return std::nullopt;
    if (Child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(User) != 0 || ::setuid(User) != 0)
            ::_exit(77);
        const int Handle = ::open(Path.c_str(), O_RDONLY);
        ::_exit(Handle >= 0 ? 0 : errno == EACCES ? 1 : 2);
    }
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) > 1)
        return std::nullopt;
    return WEXITSTATUS(Status) == 0;
}

// A file that appeared beside the target while the save ran, named or open in this process
// without a name.
struct TSeen {
    std::string Name;
    mode_t Mode = 0;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

enum class TFailure {
    None,
    AtTheEnd,      // the ending event fails, once the whole datastream is out
    RefusedEncode, // an image without pixels, refused before any byte
};

struct TOutcome {
    bool Threw = false;
    std::string Kind; // "EFCreateError" or "Exception"
    std::string Message;
    bool Started = false;
    std::vector<TSeen> Beside;
};

// The files in Dir that this process holds open without a name (made with O_TMPFILE, or
// removed), by inode: "#N".
std::vector<TSeen> UnnamedOpenFiles(const fs::path& Dir) {
    std::vector<TSeen> Files;
    std::error_code Ec;
    const std::string Prefix = Dir.string() + "/";
    for (auto It = fs::directory_iterator("/proc/self/fd", Ec); !Ec && It != fs::end(It);
         It.increment(Ec)) {
        const fs::path Link = fs::read_symlink(It->path(), Ec);
        struct stat St {};
        if (Ec || !Link.string().starts_with(Prefix) || !Link.string().ends_with(" (deleted)") ||
            ::stat(It->path().c_str(), &St) != 0)
            continue;
        Files.push_back(
            {"#" + std::to_string(St.st_ino), St.st_mode & 07777, St.st_uid, St.st_gid});
    }
    return Files;
}

// Saves and records, at the starting event, every file of Dir that was not there before.
TOutcome RunSave(TPngImage& Picture, const std::string& Path, const fs::path& Dir,
                 TFailure Failure) {
    const auto Before = Listing(Dir);
    TOutcome Out;
    TPngImage WithoutPixels;
    TPngImage& Image = Failure == TFailure::RefusedEncode ? WithoutPixels : Picture;
    Image.OnProgress = [&](TObject*, TProgressStage Stage, uint8_t, bool, const TRect&,
                           const std::string&) {
        if (Stage == psEnding && Failure == TFailure::AtTheEnd)
            throw Exception("stopped at the end");
        if (Stage != psStarting)
            return;
        Out.Started = true;
        for (const auto& [Name, St] : Listing(Dir))
            if (!Before.contains(Name))
                Out.Beside.push_back({Name, St.st_mode & 07777, St.st_uid, St.st_gid});
        for (const TSeen& File : UnnamedOpenFiles(Dir))
            Out.Beside.push_back(File);
    };
    try {
        Image.SaveToFile(Path);
    } catch (const EFCreateError& E) {
        Out = {true, "EFCreateError", E.what(), Out.Started, Out.Beside};
    } catch (const EWriteError& E) {
        Out = {true, "EWriteError", E.what(), Out.Started, Out.Beside};
    } catch (const Exception& E) {
        Out = {true, "Exception", E.what(), Out.Started, Out.Beside};
    }
    Image.OnProgress = nullptr;
    return Out;
}

// The same save by the user nobody in a child process; nothing when root cannot switch.
std::optional<TOutcome> RunSaveAsNobody(TPngImage& Image, const std::string& Path,
                                        const fs::path& Dir, TFailure Failure) {
    int Pipe[2];
    if (::pipe(Pipe) != 0)
        return std::nullopt;
    std::fflush(nullptr);
    const pid_t Child = ::fork();
    if (Child < 0)
        return std::nullopt;
    if (Child == 0) {
        ::close(Pipe[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(NobodyGid) != 0 || ::setuid(NobodyUid) != 0 ||
            ::access(Dir.c_str(), X_OK) != 0)
            ::_exit(77);
        const TOutcome Out = RunSave(Image, Path, Dir, Failure);
        std::ostringstream Text;
        Text << Out.Threw << ' ' << Out.Started << ' ' << (Out.Kind.empty() ? "-" : Out.Kind)
             << '\n'
             << Out.Message << '\n';
        for (const TSeen& S : Out.Beside)
            Text << S.Name << ' ' << S.Mode << ' ' << S.Uid << ' ' << S.Gid << '\n';
        const std::string Data = Text.str();
        const bool Sent = ::write(Pipe[1], Data.data(), Data.size()) == ssize_t(Data.size());
        ::_exit(Sent ? 0 : 1);
    }
    ::close(Pipe[1]);
    const Bytes Data = Drain(Pipe[0]);
    ::close(Pipe[0]);
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    if (WIFEXITED(Status) && WEXITSTATUS(Status) == 77)
        return std::nullopt;
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
        ADD_FAILURE() << "the save as nobody ended with status " << Status;
        return std::nullopt;
    }
    std::istringstream Text(std::string(Data.begin(), Data.end()));
    TOutcome Out;
    Text >> Out.Threw >> Out.Started >> Out.Kind;
    Text.ignore();
    std::getline(Text, Out.Message);
    if (Out.Kind == "-")
        Out.Kind.clear();
    TSeen S;
    while (Text >> S.Name >> S.Mode >> S.Uid >> S.Gid)
        Out.Beside.push_back(S);
    return Out;
}

// A target made ready in a scratch folder.
struct TTarget {
    std::string Path{};
    Bytes Old{};                      // its contents before the save, where it has any
    std::function<Bytes()> Written{}; // reads back what reached it; empty: unreadable
    std::shared_ptr<void> Hold{};     // undoes what the set-up changed outside the folder
    std::string Skip{};               // why this machine cannot make the target
};

// A mount namespace of this process's own, so that no mount outlives the test; empty when
// this machine allows it.
std::string UsePrivateMounts() {
    if (::geteuid() != 0)
        return "only root can mount";
    static const bool Done = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
    return Done ? "" : "this process cannot have mounts of its own";
}

std::shared_ptr<void> OnRelease(std::function<void()> Undo) {
    return std::shared_ptr<void>(nullptr, [Undo = std::move(Undo)](void*) { Undo(); });
}

TTarget RegularFile(const fs::path& Dir, const std::string& Name, mode_t Mode,
                    size_t Size = 150000) {
    TTarget T;
    T.Path = (Dir / Name).string();
    T.Old = Bytes(Size, 'z'); // by default longer than the new datastream
    std::ofstream(T.Path, std::ios::binary)
        .write(reinterpret_cast<const char*>(T.Old.data()), std::streamsize(T.Old.size()));
    ::chmod(T.Path.c_str(), Mode);
    T.Written = [Path = T.Path] { return TTempDir::Read(Path); };
    return T;
}

// A folder of its own that the user nobody can enter but not write, holding one file.
TTarget LockedFolderFile(const fs::path& Dir, mode_t Mode) {
    fs::create_directory(Dir / "locked");
    TTarget T = RegularFile(Dir, "locked/picture.png", Mode);
    if (::geteuid() == 0) {
        ::chown(T.Path.c_str(), NobodyUid, NobodyGid);
        ::chown((Dir / "locked").c_str(), NobodyUid, NobodyGid);
    }
    ::chmod((Dir / "locked").c_str(), 0555);
    T.Hold = OnRelease([Locked = Dir / "locked"] { ::chmod(Locked.c_str(), 0755); });
    return T;
}

// A name in Dir for the open descriptor Fd, as /dev/stdout is one for descriptor 1; the test
// keeps the descriptor until the target is released.
TTarget DescriptorLink(const fs::path& Dir, int Fd) {
    TTarget T;
    if (Fd < 0)
        return TTarget{.Skip = std::string("open: ") + std::strerror(errno)};
    T.Path = (Dir / "out.png").string();
    fs::create_symlink("/proc/self/fd/" + std::to_string(Fd), T.Path);
    return T;
}

// What the file under descriptor Fd holds, read through the descriptor.
Bytes ReadThrough(int Fd) {
    struct stat St {};
    Bytes Data(::fstat(Fd, &St) == 0 ? size_t(St.st_size) : 0);
    if (::pread(Fd, Data.data(), Data.size(), 0) != ssize_t(Data.size()))
        Data.clear();
    return Data;
}

// A regular file in Dir named through /dev/fd/N of a descriptor open on it, or through a link
// in Dir to that name.
TTarget DevFdTarget(const fs::path& Dir, bool ThroughLink) {
    const TTarget File = RegularFile(Dir, "real.png", 0644);
    const int Fd = ::open(File.Path.c_str(), O_RDWR | O_CLOEXEC);
    if (Fd < 0)
        return TTarget{.Skip = std::string("open: ") + std::strerror(errno)};
    TTarget T;
    T.Path = "/dev/fd/" + std::to_string(Fd);
    if (!fs::is_symlink("/dev/fd"))
        T.Skip = "no /dev/fd here";
    if (ThroughLink) {
        fs::create_symlink(T.Path, Dir / "out.png");
        T.Path = (Dir / "out.png").string();
    }
    T.Old = File.Old;
    T.Hold = OnRelease([Fd] { ::close(Fd); });
    T.Written = [Fd] { return ReadThrough(Fd); };
    return T;
}

// A link in Dir to the writing end of a pipe of its own, roomy enough for the datastream;
// the writing end is closed before the pipe is read back.
TTarget PipeLink(const fs::path& Dir) {
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0)
        return TTarget{.Skip = "no pipe"};
    ::fcntl(Pipe[0], F_SETPIPE_SZ, 1 << 20);
    TTarget T = DescriptorLink(Dir, Pipe[1]);
    const auto Writer = std::make_shared<int>(Pipe[1]);
    const auto CloseWriter = [Writer] {
        if (*Writer >= 0)
            ::close(*Writer);
        *Writer = -1;
    };
    T.Hold = OnRelease([CloseWriter, Reader = Pipe[0]] {
        CloseWriter();
        ::close(Reader);
    });
    T.Written = [CloseWriter, Reader = Pipe[0]] {
        CloseWriter();
        return Drain(Reader);
    };
    return T;
}

// A tmpfs mounted on Dir/small for the test with Options, holding a file; with Full, the rest
// of its room is taken by a filler.
TTarget FileOnSmallDisk(const fs::path& Dir, const std::string& Options, size_t OldSize,
                        bool Full) {
    const fs::path Small = Dir / "small";
    fs::create_directory(Small);
    std::string Skip = UsePrivateMounts();
    if (Skip.empty() &&
        ::mount("tmpfs", Small.c_str(), "tmpfs", 0, (Options + ",mode=0755").c_str()) != 0)
        Skip = std::string("mount: ") + std::strerror(errno);
    if (!Skip.empty())
        return TTarget{.Skip = Skip};
    TTarget T = RegularFile(Dir, "small/picture.png", 0644, OldSize);
    T.Hold = OnRelease([Small] { ::umount2(Small.c_str(), MNT_DETACH); });
    if (Full) {
        const int Filler = ::open((Small / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const std::vector<char> Block(4096, 'f');
        while (::write(Filler, Block.data(), Block.size()) > 0) {
        }
        ::close(Filler);
    }
    return T;
}

TTarget FileOnSmallDisk(const fs::path& Dir, const char* Size, size_t OldSize, bool Full) {
    return FileOnSmallDisk(Dir, std::string("size=") + Size, OldSize, Full);
}

enum class TAfterFailure {
    OldContents, // the target as it was
    NoFile,      // no target, as before
    Nothing,     // a pipe: its reader sees no byte
    NotReadable, // a device that keeps nothing
};

struct TRow {
    const char* Name;
    std::function<TTarget(const fs::path& Dir)> Prepare;
    bool Refused = false;               // EFCreateError before any byte
    bool Replaced = false;              // a new file beside the target takes its place
    bool AsNobody = false;              // needs a user that folder permissions apply to
    mode_t NewMode = 0;                 // permission bits of a target that did not exist
    std::vector<std::string> Entries{}; // the folder after a complete save
    TAfterFailure AfterFailure = TAfterFailure::OldContents;
    const char* DiskError = nullptr; // every save fails for this system's reason
    bool DeniesAUser = false;        // DeniedUid must not read the saved file
};

void PrintTo(const TRow& Row, std::ostream* Out) {
    *Out << Row.Name;
}

const TRow Rows[] = {
    {.Name = "NewFile",
     .Prepare =
         [](const fs::path& Dir) {
             TTarget T;
             T.Path = (Dir / "new.png").string();
             T.Written = [Path = T.Path] { return TTempDir::Read(Path); };
             return T;
         },
     .Replaced = true,
     .NewMode = 0644,
     .Entries = {"new.png"},
     .AfterFailure = TAfterFailure::NoFile},
    {.Name = "RegularFile",
     .Prepare = [](const fs::path& Dir) { return RegularFile(Dir, "picture.png", 0644); },
     .Replaced = true,
     .Entries = {"picture.png"}},
    {.Name = "PrivateFile",
     .Prepare = [](const fs::path& Dir) { return RegularFile(Dir, "picture.png", 0600); },
     .Replaced = true,
     .Entries = {"picture.png"}},
    // The set-id and sticky bits stay.
    {.Name = "SetGroupIdFile",
     .Prepare = [](const fs::path& Dir) { return RegularFile(Dir, "picture.png", 02664); },
     .Replaced = true,
     .Entries = {"picture.png"}},
    {.Name = "SetUserIdFile",
     .Prepare = [](const fs::path& Dir) { return RegularFile(Dir, "picture.png", 04755); },
     .Replaced = true,
     .Entries = {"picture.png"}},
    {.Name = "StickyFile",
     .Prepare = [](const fs::path& Dir) { return RegularFile(Dir, "picture.png", 01644); },
     .Replaced = true,
     .Entries = {"picture.png"}},
    // Every name shows the new picture.
    {.Name = "HardLinkedFile",
     .Prepare =
         [](const fs::path& Dir) {
             TTarget T = RegularFile(Dir, "picture.png", 0644);
             fs::create_hard_link(T.Path, Dir / "other.png");
             T.Written = [Other = (Dir / "other.png").string()] { return TTempDir::Read(Other); };
             return T;
         },
     .Entries = {"other.png", "picture.png"}},
    // A user's own file in a folder of theirs, replaced without root's privileges.
    {.Name = "OwnFileOfAnotherUser",
     .Prepare =
         [](const fs::path& Dir) {
             fs::create_directory(Dir / "own");
             TTarget T = RegularFile(Dir, "own/picture.png", 0640);
             if (::geteuid() == 0) {
                 ::chown((Dir / "own").c_str(), NobodyUid, NobodyGid);
                 ::chown(T.Path.c_str(), NobodyUid, NobodyGid);
             }
             return T;
         },
     .Replaced = true,
     .AsNobody = true,
     .Entries = {"own", "own/picture.png"}},
    // Its owner may not write it, and a folder the owner may write does not change that.
    {.Name = "ReadOnlyFileOfItsOwner",
     .Prepare =
         [](const fs::path& Dir) {
             fs::create_directory(Dir / "own");
             TTarget T = RegularFile(Dir, "own/picture.png", 0444);
             if (::geteuid() == 0) {
                 ::chown((Dir / "own").c_str(), NobodyUid, NobodyGid);
                 ::chown(T.Path.c_str(), NobodyUid, NobodyGid);
             }
             return T;
         },
     .Refused = true,
     .AsNobody = true,
     .Entries = {"own", "own/picture.png"}},
    // The folder keeps every name made in it, so nothing may be made there: the file itself
    // is written.
    {.Name = "FileInAppendOnlyFolder",
     .Prepare =
         [](const fs::path& Dir) {
             fs::create_directory(Dir / "log");
             TTarget T = RegularFile(Dir, "log/picture.png", 0644);
             const auto SetFlags = [Folder = Dir / "log"](bool On) {
                 const int Handle = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                 int Flags = 0;
                 bool Done = Handle >= 0 && ::ioctl(Handle, FS_IOC_GETFLAGS, &Flags) == 0;
                 Flags = On ? Flags | FS_APPEND_FL : Flags & ~FS_APPEND_FL;
                 Done = Done && ::ioctl(Handle, FS_IOC_SETFLAGS, &Flags) == 0;
                 if (Handle >= 0)
                     ::close(Handle);
                 return Done;
             };
             if (!SetFlags(true))
                 T.Skip = std::string("chattr +a: ") + std::strerror(errno);
             T.Hold = OnRelease([SetFlags] { SetFlags(false); });
             return T;
         },
     .Entries = {"log", "log/picture.png"}},
    {.Name = "FileOfAnotherUser",
     .Prepare =
         [](const fs::path& Dir) {
             TTarget T = RegularFile(Dir, "picture.png", 0640);
             if (::geteuid() != 0 || ::chown(T.Path.c_str(), NobodyUid, NobodyGid) != 0)
                 T.Skip = "only root can give a file to another user";
             return T;
         },
     .Replaced = true,
     .Entries = {"picture.png"}},
    {.Name = "SymbolicLink",
     .Prepare =
         [](const fs::path& Dir) {
             fs::create_directory(Dir / "real");
             TTarget T = RegularFile(Dir, "real/picture.png", 0644);
             fs::create_symlink("real/picture.png", Dir / "link.png");
             T.Path = (Dir / "link.png").string();
             return T;
         },
     .Replaced = true,
     .Entries = {"link.png", "real", "real/picture.png"}},
    {.Name = "FifoWithReader",
     .Prepare =
         [](const fs::path& Dir) {
             TTarget T;
             T.Path = (Dir / "pipe").string();
             if (::mkfifo(T.Path.c_str(), 0644) != 0) {
                 T.Skip = "mkfifo failed";
                 return T;
             }
             // Opened first, so the save finds a reader; the datastream fits the pipe's buffer.
             const int Reader = ::open(T.Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ::fcntl(Reader, F_SETPIPE_SZ, 1 << 20);
             T.Hold = OnRelease([Reader] { ::close(Reader); });
             T.Written = [Reader] { return Drain(Reader); };
             return T;
         },
     .Entries = {"pipe"},
     .AfterFailure = TAfterFailure::Nothing},
    // Names of open descriptors, as /dev/stdout is one.
    {.Name = "DescriptorLinkToPipe",
     .Prepare = PipeLink,
     .Entries = {"out.png"},
     .AfterFailure = TAfterFailure::Nothing},
    // The file under a descriptor must stay the descriptor's file.
    {.Name = "DescriptorLinkToFile",
     .Prepare =
         [](const fs::path& Dir) {
             const TTarget File = RegularFile(Dir, "real.png", 0644);
             const int Fd = ::open(File.Path.c_str(), O_RDWR | O_CLOEXEC);
             TTarget T = DescriptorLink(Dir, Fd);
             T.Old = File.Old;
             T.Hold = OnRelease([Fd] { ::close(Fd); });
             T.Written = [Fd] { return ReadThrough(Fd); };
             return T;
         },
     .Entries = {"out.png", "real.png"}},
    // /dev/fd/N leads to the descriptor through a link outside /proc.
    {.Name = "DevFdName",
     .Prepare = [](const fs::path& Dir) { return DevFdTarget(Dir, false); },
     .Entries = {"real.png"}},
    {.Name = "LinkToDevFdName",
     .Prepare = [](const fs::path& Dir) { return DevFdTarget(Dir, true); },
     .Entries = {"out.png", "real.png"}},
    {.Name = "CharacterDevice",
     .Prepare =
         [](const fs::path& Dir) {
             TTarget T;
             T.Path = (Dir / "null").string();
             if (::mknod(T.Path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
                 T.Skip = std::string("mknod: ") + std::strerror(errno);
             return T;
         },
     .Entries = {"null"},
     .AfterFailure = TAfterFailure::NotReadable},
    {.Name = "WritableFileInReadOnlyFolder",
     .Prepare = [](const fs::path& Dir) { return LockedFolderFile(Dir, 0644); },
     .AsNobody = true,
     .Entries = {"locked", "locked/picture.png"}},
    // A new file could not be given to the owner, who would lose the right to write it.
    {.Name = "GroupWritableFileOfAnotherUser",
     .Prepare =
         [](const fs::path& Dir) {
             TTarget T;
             if (::geteuid() != 0) {
                 T.Skip = "only root can make a file of another user for nobody's group";
                 return T;
             }
             fs::create_directory(Dir / "shared");
             ::chown((Dir / "shared").c_str(), NobodyUid, NobodyGid);
             T = RegularFile(Dir, "shared/picture.png", 0664);
             ::chown(T.Path.c_str(), 0, NobodyGid);
             return T;
         },
     .AsNobody = true,
     .Entries = {"shared", "shared/picture.png"}},
    {.Name = "ReadOnlyFileInReadOnlyFolder",
     .Prepare = [](const fs::path& Dir) { return LockedFolderFile(Dir, 0444); },
     .Refused = true,
     .AsNobody = true,
     .Entries = {"locked", "locked/picture.png"}},
    // The new file would widen access if it lost the list that shuts a user out.
    {.Name = "FileWithAccessListAndAttributes",
     .Prepare =
         [](const fs::path& Dir) {
             TTarget T = RegularFile(Dir, "picture.png", 0644);
             const std::string Deny =
                 "setfacl -m u:" + std::to_string(DeniedUid) + ":--- '" + T.Path + "' 2>/dev/null";
             if (std::system(Deny.c_str()) != 0)
                 T.Skip = "setfacl (Debian's acl) cannot set an access list here";
             else if (::setxattr(T.Path.c_str(), "user.comment", "kept", 4, 0) != 0)
                 T.Skip = std::string("user attributes: ") + std::strerror(errno);
             return T;
         },
     .Replaced = true,
     .Entries = {"picture.png"},
     .DeniesAUser = true},
    // A folder whose default list would give a new file access that the target lacks.
    {.Name = "FileInFolderWithDefaultAccessList",
     .Prepare =
         [](const fs::path& Dir) {
             fs::create_directory(Dir / "listed");
             const std::string Grant = "setfacl -d -m u:" + std::to_string(DeniedUid) + ":r '" +
                                       (Dir / "listed").string() + "' 2>/dev/null";
             if (std::system(Grant.c_str()) != 0)
                 return TTarget{.Skip = "setfacl (Debian's acl) cannot set a default list here"};
             TTarget T = RegularFile(Dir, "listed/picture.png", 0640);
             if (std::system(("setfacl -b '" + T.Path + "'").c_str()) != 0)
                 T.Skip = "setfacl cannot remove an access list";
             // An attribute that is not an access list changes nothing of that.
             else if (::setxattr(T.Path.c_str(), "user.comment", "kept", 4, 0) != 0)
                 T.Skip = std::string("user attributes: ") + std::strerror(errno);
             return T;
         },
     .Replaced = true,
     .Entries = {"listed", "listed/picture.png"},
     .DeniesAUser = true},
    // A security attribute that its owner cannot set on a new file: written in place.
    {.Name = "FileWithAttributeOnlyRootMaySet",
     .Prepare =
         [](const fs::path& Dir) {
             TTarget T;
             if (::geteuid() != 0)
                 return TTarget{.Skip = "only root can give a file a security attribute"};
             fs::create_directory(Dir / "own");
             ::chown((Dir / "own").c_str(), NobodyUid, NobodyGid);
             T = RegularFile(Dir, "own/picture.png", 0644);
             ::chown(T.Path.c_str(), NobodyUid, NobodyGid);
             if (::setxattr(T.Path.c_str(), "security.pngimage-test", "1", 1, 0) != 0)
                 T.Skip = std::string("security attributes: ") + std::strerror(errno);
             return T;
         },
     .AsNobody = true,
     .Entries = {"own", "own/picture.png"}},
    // No room for the new file is a failed save, the target untouched: with the disk full
    // before the new file gets a byte, or in the middle of it.
    {.Name = "FullBeforeTheNewFile",
     .Prepare = [](const fs::path& Dir) { return FileOnSmallDisk(Dir, "256k", 150000, true); },
     .Entries = {"small", "small/filler", "small/picture.png"},
     .DiskError = "No space left on device"},
    // No inode left for it: the new file cannot even be made.
    {.Name = "NoRoomToMakeTheNewFile",
     .Prepare =
         [](const fs::path& Dir) {
             return FileOnSmallDisk(Dir, std::string("size=256k,nr_inodes=2"), 150000, false);
         },
     .Entries = {"small", "small/picture.png"},
     .DiskError = "No space left on device"},
    {.Name = "FullInTheMiddleOfTheNewFile",
     .Prepare = [](const fs::path& Dir) { return FileOnSmallDisk(Dir, "256k", 150000, false); },
     .Entries = {"small", "small/picture.png"},
     .DiskError = "No space left on device"},
    // In place, a full disk fails while the room is reserved, before the first byte.
    {.Name = "FullWhileReservingInPlace",
     .Prepare =
         [](const fs::path& Dir) {
             const TTarget File = FileOnSmallDisk(Dir, "256k", 1000, true);
             if (!File.Skip.empty())
                 return File;
             const int Fd = ::open(File.Path.c_str(), O_RDWR | O_CLOEXEC);
             TTarget T = DescriptorLink(Dir, Fd);
             T.Old = File.Old;
             // The descriptor goes before the disk.
             T.Hold = OnRelease([Fd, Mount = File.Hold] {
                 ::close(Fd);
                 (void)Mount;
             });
             T.Written = [Fd] { return ReadThrough(Fd); };
             return T;
         },
     .Entries = {"out.png", "small", "small/filler", "small/picture.png"},
     .DiskError = "No space left on device"},
    // The name cannot be given to another file, but the file itself can be written.
    {.Name = "FileMountedOverItsName",
     .Prepare =
         [](const fs::path& Dir) {
             TTarget T = RegularFile(Dir, "picture.png", 0644);
             T.Skip = UsePrivateMounts();
             if (T.Skip.empty() &&
                 ::mount(T.Path.c_str(), T.Path.c_str(), "none", MS_BIND, nullptr) != 0)
                 T.Skip = std::string("mount: ") + std::strerror(errno);
             if (T.Skip.empty())
                 T.Hold = OnRelease([Path = T.Path] { ::umount2(Path.c_str(), MNT_DETACH); });
             return T;
         },
     .Replaced = true,
     .Entries = {"picture.png"}},
    {.Name = "MissingFolder",
     .Prepare = [](const fs::path& Dir) { return TTarget{(Dir / "absent/picture.png").string()}; },
     .Refused = true},
    {.Name = "FolderAsTarget",
     .Prepare =
         [](const fs::path& Dir) {
             fs::create_directory(Dir / "folder");
             return TTarget{(Dir / "folder").string()};
         },
     .Refused = true,
     .Entries = {"folder"}},
};

class SaveTarget : public ::testing::TestWithParam<TRow> {
protected:
    void SetUp() override {
        FSavedUmask = ::umask(022);
        FDir = fs::path(FScratch.File("x")).parent_path();
        ::chmod(FDir.c_str(), 0755); // the user nobody must reach the folders inside
        // Noise, so the datastream is as large as the buffer, and larger than the save's
        // write buffer: a full disk is met while the encode runs.
        MakeDecoded(Image, 200, 200, 3, 8, 2);
        FTarget = GetParam().Prepare(FDir);
        if (!FTarget.Skip.empty())
            GTEST_SKIP() << FTarget.Skip;
        FBefore = Stat(FTarget.Path);
        FTypeBefore = fs::symlink_status(FTarget.Path).type();
        FAttributes = AttributesOf(FTarget.Path);
    }
    void TearDown() override {
        FTarget.Hold.reset();
        ::umask(FSavedUmask);
    }

    static std::optional<struct stat> Stat(const std::string& Path) {
        struct stat St {};
        if (::stat(Path.c_str(), &St) != 0)
            return std::nullopt;
        return St;
    }

    std::optional<TOutcome> Save(TFailure Failure) {
        if (GetParam().AsNobody && ::geteuid() == 0)
            return RunSaveAsNobody(Image, FTarget.Path, FDir, Failure);
        return RunSave(Image, FTarget.Path, FDir, Failure);
    }

    void ExpectRefused(const TOutcome& Out) {
        EXPECT_TRUE(Out.Threw);
        EXPECT_EQ(Out.Kind, "EFCreateError") << Out.Message;
        EXPECT_NE(Out.Message.find(FTarget.Path), std::string::npos) << Out.Message;
        EXPECT_FALSE(Out.Started) << "no progress event before the file is made";
        if (!FTarget.Old.empty()) {
            EXPECT_EQ(FTarget.Written(), FTarget.Old);
        }
        EXPECT_EQ(NamesOf(Listing(FDir)), GetParam().Entries);
    }

    // A failed save: the exception that ended it, and what the target keeps.
    void ExpectFailure(TFailure Failure, const std::string& Message) {
        const TRow& Row = GetParam();
        const std::optional<TOutcome> Out = Save(Failure);
        if (!Out)
            GTEST_SKIP() << "cannot run as a user other than root";
        if (Row.Refused)
            return ExpectRefused(*Out);

        EXPECT_TRUE(Out->Threw);
        // The disk may fill up before the save reaches its own failure.
        if (Row.DiskError == nullptr || Out->Message.find(Row.DiskError) == std::string::npos) {
            EXPECT_EQ(Out->Kind, "Exception") << Out->Message;
            EXPECT_EQ(Out->Message, Message);
        }
        std::vector<std::string> Kept = Row.Entries;
        switch (Row.AfterFailure) {
        case TAfterFailure::OldContents:
            EXPECT_EQ(FTarget.Written(), FTarget.Old);
            break;
        case TAfterFailure::NoFile:
            EXPECT_FALSE(fs::exists(fs::symlink_status(FTarget.Path)));
            std::erase(Kept, fs::path(FTarget.Path).filename().string());
            break;
        case TAfterFailure::Nothing:
            EXPECT_EQ(FTarget.Written(), Bytes()) << "a reader never sees a refused datastream";
            break;
        case TAfterFailure::NotReadable:
            break;
        }
        EXPECT_EQ(NamesOf(Listing(FDir)), Kept) << "nothing left beside the target";
    }

    TTempDir FScratch;
    fs::path FDir;
    TPngImage Image;
    TTarget FTarget;
    std::optional<struct stat> FBefore;
    fs::file_type FTypeBefore = fs::file_type::none;
    std::map<std::string, std::string> FAttributes;
    mode_t FSavedUmask = 0;
};

TEST_P(SaveTarget, GetsTheWholeDatastreamAndKeepsWhatItIs) {
    const TRow& Row = GetParam();
    const std::optional<TOutcome> Out = Save(TFailure::None);
    if (!Out)
        GTEST_SKIP() << "cannot run as a user other than root";
    if (Row.Refused)
        return ExpectRefused(*Out);
    if (Row.DiskError != nullptr) {
        EXPECT_TRUE(Out->Threw);
        EXPECT_TRUE(Out->Kind == "EWriteError" || Out->Kind == "EFCreateError") << Out->Kind;
        EXPECT_NE(Out->Message.find(FTarget.Path), std::string::npos) << Out->Message;
        EXPECT_NE(Out->Message.find(Row.DiskError), std::string::npos) << Out->Message;
        EXPECT_EQ(FTarget.Written(), FTarget.Old);
        EXPECT_EQ(NamesOf(Listing(FDir)), Row.Entries) << "nothing left beside the target";
        return;
    }

    // Before the contents are read back, which closes a pipe's writing end.
    const std::optional<struct stat> After = Stat(FTarget.Path);
    const fs::file_type TypeAfter = fs::symlink_status(FTarget.Path).type();
    const auto AttributesAfter = AttributesOf(FTarget.Path);
    ASSERT_FALSE(Out->Threw) << Out->Kind << ": " << Out->Message;
    if (FTarget.Written) {
        const Bytes Written = FTarget.Written();
        EXPECT_EQ(DecodedPixels(Written), PixelsOf(Image));
        // Nothing of the longer old contents after the new datastream.
        const Bytes End = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        EXPECT_TRUE(Written.size() >= End.size() &&
                    std::equal(End.begin(), End.end(), Written.end() - End.size()))
            << Written.size() << " bytes";
    }
    EXPECT_EQ(NamesOf(Listing(FDir)), Row.Entries) << "nothing left beside the target";
    EXPECT_EQ(TypeAfter, FBefore ? FTypeBefore : fs::file_type::regular);
    ASSERT_TRUE(After);
    if (FBefore) {
        EXPECT_EQ(After->st_mode, FBefore->st_mode);
        EXPECT_EQ(After->st_uid, FBefore->st_uid);
        EXPECT_EQ(After->st_gid, FBefore->st_gid);
        EXPECT_EQ(AttributesAfter, FAttributes) << "access lists and attributes kept";
    } else {
        EXPECT_EQ(After->st_mode & 07777, Row.NewMode);
    }
    if (Row.DeniesAUser) {
        const std::optional<bool> Readable = CanRead(DeniedUid, FTarget.Path);
        EXPECT_NE(Readable, std::optional<bool>(true))
            << "the access list still shuts the user out";
    }

    // While the save runs, the new contents are open to no one the target is closed to.
    if (!Row.Replaced) {
        EXPECT_TRUE(Out->Beside.empty()) << Out->Beside.front().Name;
        if (FBefore) {
            EXPECT_EQ(After->st_ino, FBefore->st_ino) << "written in place";
        }
        return;
    }
    ASSERT_EQ(Out->Beside.size(), 1u);
    const TSeen& New = Out->Beside.front();
    EXPECT_EQ(New.Mode & 077, 0u) << "open to its owner only: " << std::oct << New.Mode;
    if (FBefore) {
        EXPECT_EQ(New.Uid, FBefore->st_uid);
        EXPECT_EQ(New.Gid, FBefore->st_gid);
    }
}

TEST_P(SaveTarget, FailedSaveLeavesWhatTheTargetCanKeep) {
    ExpectFailure(TFailure::AtTheEnd, "stopped at the end");
}

// Before any byte: in place too, the target is left alone.
TEST_P(SaveTarget, RefusedEncodeLeavesWhatTheTargetCanKeep) {
    ExpectFailure(TFailure::RefusedEncode, "Cannot write PNG: the image has no pixels");
}

// A new file in a folder with a default access list gets what a plain open(..., 0666) would
// give it there: that list with its mask, and no umask.
TEST(SaveNewFile, GetsWhatAPlainCreateGivesInAFolderWithADefaultList) {
    const char* Lists[] = {"d:u::rw,d:g::r,d:o::-,d:u:1234:rw,d:m::rw", "d:u::rw,d:g::rw,d:o::r"};
    for (const char* List : Lists) {
        SCOPED_TRACE(List);
        TTempDir Scratch;
        const fs::path Dir = fs::path(Scratch.File("x")).parent_path();
        if (std::system(
                ("setfacl -m '" + std::string(List) + "' '" + Dir.string() + "' 2>/dev/null")
                    .c_str()) != 0)
            GTEST_SKIP() << "setfacl (Debian's acl) cannot set a default list here";
        const mode_t Umask = ::umask(077); // ignored where a default list applies
        const int Plain =
            ::open((Dir / "plain.png").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        ::close(Plain);
        TPngImage Image;
        MakeDecoded(Image, 8, 8, 3, 8, 2);
        Image.SaveToFile((Dir / "saved.png").string());
        ::umask(Umask);

        struct stat PlainStat {
        }, SavedStat{};
        ASSERT_EQ(::stat((Dir / "plain.png").c_str(), &PlainStat), 0);
        ASSERT_EQ(::stat((Dir / "saved.png").c_str(), &SavedStat), 0);
        EXPECT_EQ(SavedStat.st_mode, PlainStat.st_mode);
        EXPECT_EQ(AttributesOf((Dir / "saved.png").string()),
                  AttributesOf((Dir / "plain.png").string()));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, SaveTarget, ::testing::ValuesIn(Rows),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
