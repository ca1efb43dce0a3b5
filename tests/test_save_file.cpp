// Saving to every kind of target a user may name: what reaches the target, what a failed save
// leaves, the modes and owners, and that nothing is left beside the target.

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
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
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

bool StartsWithSignature(const Bytes& Data) {
    const Bytes Signature = PngSignature();
    return Data.size() >= Signature.size() &&
           std::equal(Signature.begin(), Signature.end(), Data.begin());
}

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

// A file that appeared beside the target while the save ran.
struct TSeen {
    std::string Name;
    mode_t Mode = 0;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

struct TOutcome {
    bool Threw = false;
    std::string Kind; // "EFCreateError" or "Exception"
    std::string Message;
    bool Started = false;
    std::vector<TSeen> Beside;
};

// Saves and records, at the starting event, every entry of Dir that was not there before.
// A failing save fails at its ending event, once the whole datastream is out.
TOutcome RunSave(TPngImage& Image, const std::string& Path, const fs::path& Dir,
                 bool Failing = false) {
    const auto Before = Listing(Dir);
    TOutcome Out;
    Image.OnProgress = [&](TObject*, TProgressStage Stage, uint8_t, bool, const TRect&,
                           const std::string&) {
        if (Stage == psEnding && Failing)
            throw Exception("stopped at the end");
        if (Stage != psStarting)
            return;
        Out.Started = true;
        for (const auto& [Name, St] : Listing(Dir))
            if (!Before.contains(Name))
                Out.Beside.push_back({Name, St.st_mode & 07777, St.st_uid, St.st_gid});
    };
    try {
        Image.SaveToFile(Path);
    } catch (const EFCreateError& E) {
        Out = {true, "EFCreateError", E.what(), Out.Started, Out.Beside};
    } catch (const Exception& E) {
        Out = {true, "Exception", E.what(), Out.Started, Out.Beside};
    }
    Image.OnProgress = nullptr;
    return Out;
}

// The same save by the user nobody in a child process; nothing when root cannot switch.
std::optional<TOutcome> RunSaveAsNobody(TPngImage& Image, const std::string& Path,
                                        const fs::path& Dir, bool Failing) {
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
        const TOutcome Out = RunSave(Image, Path, Dir, Failing);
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

TTarget RegularFile(const fs::path& Dir, const std::string& Name, mode_t Mode) {
    TTarget T;
    T.Path = (Dir / Name).string();
    T.Old = Bytes(50000, 'z'); // longer than the new datastream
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

// /dev/stdout while standard output is Fd. Standard output comes back before ReadBack
// runs, so that by then a pipe has lost its last writer.
TTarget StandardOutputTo(int Fd, std::function<Bytes()> ReadBack) {
    TTarget T;
    T.Path = "/dev/stdout";
    std::fflush(stdout);
    const int Saved = ::dup(STDOUT_FILENO);
    if (Fd < 0 || Saved < 0 || ::dup2(Fd, STDOUT_FILENO) < 0) {
        ::close(Saved);
        ::close(Fd);
        T.Skip = "standard output cannot be redirected";
        return T;
    }
    ::close(Fd);
    const auto Back = std::make_shared<int>(Saved); // -1 once standard output is back
    const auto Restore = [Back] {
        if (*Back >= 0) {
            ::dup2(*Back, STDOUT_FILENO);
            ::close(*Back);
            *Back = -1;
        }
    };
    T.Hold = OnRelease(Restore);
    T.Written = [Restore, ReadBack] {
        Restore();
        return ReadBack();
    };
    return T;
}

enum class TAfterFailure {
    OldContents, // the target as it was
    NoFile,      // no target, as before
    BytesSoFar,  // written in place: the start of a datastream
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
             T.Hold = OnRelease([Reader] { ::close(Reader); });
             T.Written = [Reader] { return Drain(Reader); };
             return T;
         },
     .Entries = {"pipe"},
     .AfterFailure = TAfterFailure::BytesSoFar},
    {.Name = "StandardOutputAsPipe",
     .Prepare =
         [](const fs::path&) {
             int Pipe[2];
             if (::pipe2(Pipe, O_CLOEXEC) != 0)
                 return TTarget{.Skip = "no pipe"};
             auto CloseReader = OnRelease([Reader = Pipe[0]] { ::close(Reader); });
             return StandardOutputTo(Pipe[1],
                                     [Reader = Pipe[0], CloseReader] { return Drain(Reader); });
         },
     .AfterFailure = TAfterFailure::BytesSoFar},
    // The file under a descriptor must stay the descriptor's file.
    {.Name = "StandardOutputAsFile",
     .Prepare =
         [](const fs::path& Dir) {
             const TTarget File = RegularFile(Dir, "out.png", 0644);
             return StandardOutputTo(::open(File.Path.c_str(), O_WRONLY | O_CLOEXEC), File.Written);
         },
     .Entries = {"out.png"},
     .AfterFailure = TAfterFailure::BytesSoFar},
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
     .Entries = {"locked", "locked/picture.png"},
     .AfterFailure = TAfterFailure::BytesSoFar},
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
     .Entries = {"shared", "shared/picture.png"},
     .AfterFailure = TAfterFailure::BytesSoFar},
    {.Name = "ReadOnlyFileInReadOnlyFolder",
     .Prepare = [](const fs::path& Dir) { return LockedFolderFile(Dir, 0444); },
     .Refused = true,
     .AsNobody = true,
     .Entries = {"locked", "locked/picture.png"}},
    // The old file holds the room that the new one needs: it is written in place once the
    // new file runs out of room, so a save failing at its end has already written it there.
    {.Name = "FolderWithoutRoomForASecondCopy",
     .Prepare =
         [](const fs::path& Dir) {
             TTarget T;
             const fs::path Small = Dir / "small";
             fs::create_directory(Small);
             T.Skip = UsePrivateMounts();
             if (T.Skip.empty() &&
                 ::mount("tmpfs", Small.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
                 T.Skip = std::string("mount: ") + std::strerror(errno);
             if (!T.Skip.empty())
                 return T;
             T = RegularFile(Dir, "small/picture.png", 0644);
             T.Old.resize(40000);
             std::ofstream(T.Path, std::ios::binary | std::ios::trunc)
                 .write(reinterpret_cast<const char*>(T.Old.data()), std::streamsize(T.Old.size()));
             T.Hold = OnRelease([Small] { ::umount2(Small.c_str(), MNT_DETACH); });
             return T;
         },
     .Replaced = true,
     .Entries = {"small", "small/picture.png"},
     .AfterFailure = TAfterFailure::BytesSoFar},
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
        ::chmod(FDir.c_str(), 0755);           // the user nobody must reach the folders inside
        MakeDecoded(Image, 100, 100, 3, 8, 2); // noise: the datastream is as large as the buffer
        FTarget = GetParam().Prepare(FDir);
        if (!FTarget.Skip.empty())
            GTEST_SKIP() << FTarget.Skip;
        FBefore = Stat(FTarget.Path);
        FTypeBefore = fs::symlink_status(FTarget.Path).type();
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

    std::optional<TOutcome> Save(bool Failing = false) {
        if (GetParam().AsNobody && ::geteuid() == 0)
            return RunSaveAsNobody(Image, FTarget.Path, FDir, Failing);
        return RunSave(Image, FTarget.Path, FDir, Failing);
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

    TTempDir FScratch;
    fs::path FDir;
    TPngImage Image;
    TTarget FTarget;
    std::optional<struct stat> FBefore;
    fs::file_type FTypeBefore = fs::file_type::none;
    mode_t FSavedUmask = 0;
};

TEST_P(SaveTarget, GetsTheWholeDatastreamAndKeepsWhatItIs) {
    const TRow& Row = GetParam();
    const std::optional<TOutcome> Out = Save();
    if (!Out)
        GTEST_SKIP() << "cannot run as a user other than root";
    if (Row.Refused)
        return ExpectRefused(*Out);

    // Before the contents are read back, which gives standard output back to the test.
    const std::optional<struct stat> After = Stat(FTarget.Path);
    const fs::file_type TypeAfter = fs::symlink_status(FTarget.Path).type();
    ASSERT_FALSE(Out->Threw) << Out->Kind << ": " << Out->Message;
    if (FTarget.Written) {
        EXPECT_EQ(DecodedPixels(FTarget.Written()), PixelsOf(Image));
    }
    EXPECT_EQ(NamesOf(Listing(FDir)), Row.Entries) << "nothing left beside the target";
    EXPECT_EQ(TypeAfter, FBefore ? FTypeBefore : fs::file_type::regular);
    ASSERT_TRUE(After);
    if (FBefore) {
        EXPECT_EQ(After->st_mode, FBefore->st_mode);
        EXPECT_EQ(After->st_uid, FBefore->st_uid);
        EXPECT_EQ(After->st_gid, FBefore->st_gid);
    } else {
        EXPECT_EQ(After->st_mode & 07777, Row.NewMode);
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
    const mode_t Allowed = FBefore ? FBefore->st_mode & 0777 : 0600;
    EXPECT_EQ(New.Mode & ~Allowed, 0u) << std::oct << New.Mode;
    if (FBefore) {
        EXPECT_EQ(New.Uid, FBefore->st_uid);
        EXPECT_EQ(New.Gid, FBefore->st_gid);
    }
}

TEST_P(SaveTarget, FailedSaveLeavesWhatTheTargetCanKeep) {
    const TRow& Row = GetParam();
    const std::optional<TOutcome> Out = Save(true);
    if (!Out)
        GTEST_SKIP() << "cannot run as a user other than root";
    if (Row.Refused)
        return ExpectRefused(*Out);

    EXPECT_TRUE(Out->Threw);
    EXPECT_EQ(Out->Kind, "Exception") << Out->Message;
    EXPECT_EQ(Out->Message, "stopped at the end");
    std::vector<std::string> Kept = Row.Entries;
    switch (Row.AfterFailure) {
    case TAfterFailure::OldContents:
        EXPECT_EQ(FTarget.Written(), FTarget.Old);
        break;
    case TAfterFailure::NoFile:
        EXPECT_FALSE(fs::exists(fs::symlink_status(FTarget.Path)));
        std::erase(Kept, fs::path(FTarget.Path).filename().string());
        break;
    case TAfterFailure::BytesSoFar: {
        const Bytes Part = FTarget.Written();
        EXPECT_TRUE(StartsWithSignature(Part));
        break;
    }
    case TAfterFailure::NotReadable:
        break;
    }
    EXPECT_EQ(NamesOf(Listing(FDir)), Kept) << "nothing left beside the target";
}

INSTANTIATE_TEST_SUITE_P(Targets, SaveTarget, ::testing::ValuesIn(Rows),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
