// What SaveToFile asks of the system, seen from inside: the calls that make a save survive a
// crash and keep the new file closed to others, and what a transient failure of one of them
// does. The program's own definitions of these calls stand in front of the C library's.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "support/ImageIo.h"
#include "support/PngFixture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// One failure to hand out: Times calls to Call on a file under the watched folder fail with
// Error.
struct TFault {
    std::string Call;
    int Error = 0;
    int Times = 0;
};

struct TWatch {
    std::mutex Lock;
    std::string Folder; // empty: nothing watched
    std::vector<std::string> Events;
    std::vector<TFault> Faults;
};

TWatch& Watch() {
    static TWatch W;
    return W;
}

std::string PathOf(int Handle) {
    char Path[4096];
    const ssize_t N =
        ::readlink(("/proc/self/fd/" + std::to_string(Handle)).c_str(), Path, sizeof Path - 1);
    return N > 0 ? std::string(Path, size_t(N)) : std::string();
}

// Whether Path is under the watched folder; records Event, and answers with a planted
// failure for Call when one is due.
bool Observe(const std::string& Call, const std::string& Path, const std::string& Event) {
    TWatch& W = Watch();
    const std::lock_guard Guard(W.Lock);
    if (W.Folder.empty() || !(Path == W.Folder || Path.starts_with(W.Folder + "/")))
        return false;
    W.Events.push_back(Event);
    for (TFault& Fault : W.Faults)
        if (Fault.Call == Call && Fault.Times != 0) {
            --Fault.Times;
            W.Events.push_back(Call + " failed");
            errno = Fault.Error;
            return true;
        }
    return false;
}

template <typename F> F* Real(const char* Name) {
    return reinterpret_cast<F*>(::dlsym(RTLD_NEXT, Name));
}

int OpenHook(const char* Which, const char* Path, int Flags, mode_t Mode) {
    static auto* const RealOpen = Real<int(const char*, int, ...)>(Which);
    // A file that did not exist: unnamed, or given a name no file has.
    const bool New =
        (Flags & O_TMPFILE) == O_TMPFILE || (Flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    char Mode8[16];
    std::snprintf(Mode8, sizeof Mode8, "%04o", unsigned(Mode));
    const bool Unnamed = (Flags & O_TMPFILE) == O_TMPFILE;
    if (New &&
        Observe(Unnamed ? "create unnamed" : "create named", Path, std::string("create ") + Mode8))
        return -1;
    if (!New && (Flags & O_CREAT) != 0)
        Observe("open", Path, std::string("open ") + Mode8);
    return RealOpen(Path, Flags, Mode);
}

std::string Absolute(const char* Path) {
    return fs::path(Path).is_absolute() ? std::string(Path) : (fs::current_path() / Path).string();
}

} // namespace

extern "C" {

int open(const char* Path, int Flags, ...) {
    va_list Args;
    va_start(Args, Flags);
    const mode_t Mode =
        (Flags & O_CREAT) || (Flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(Args, unsigned)) : 0;
    va_end(Args);
    return OpenHook("open", Path, Flags, Mode);
}

int open64(const char* Path, int Flags, ...) {
    va_list Args;
    va_start(Args, Flags);
    const mode_t Mode =
        (Flags & O_CREAT) || (Flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(Args, unsigned)) : 0;
    va_end(Args);
    return OpenHook("open64", Path, Flags, Mode);
}

int fsync(int Handle) {
    static auto* const RealFsync = Real<int(int)>("fsync");
    struct stat St {};
    const bool Folder = ::fstat(Handle, &St) == 0 && S_ISDIR(St.st_mode);
    if (Observe("fsync", PathOf(Handle), Folder ? "fsync folder" : "fsync file"))
        return -1;
    return RealFsync(Handle);
}

int rename(const char* From, const char* To) {
    static auto* const RealRename = Real<int(const char*, const char*)>("rename");
    if (Observe("rename", Absolute(To), "rename"))
        return -1;
    return RealRename(From, To);
}

int fchown(int Handle, uid_t Owner, gid_t Group) {
    static auto* const RealFchown = Real<int(int, uid_t, gid_t)>("fchown");
    if (Observe("fchown", PathOf(Handle), "fchown"))
        return -1;
    return RealFchown(Handle, Owner, Group);
}

int fchmod(int Handle, mode_t Mode) {
    static auto* const RealFchmod = Real<int(int, mode_t)>("fchmod");
    if (Observe("fchmod", PathOf(Handle), "fchmod"))
        return -1;
    return RealFchmod(Handle, Mode);
}

int fremovexattr(int Handle, const char* Name) {
    static auto* const RealRemove = Real<int(int, const char*)>("fremovexattr");
    if (Observe("fremovexattr", PathOf(Handle), "fremovexattr"))
        return -1;
    return RealRemove(Handle, Name);
}

int fallocate(int Handle, int Mode, off_t Offset, off_t Length) {
    static auto* const RealFallocate = Real<int(int, int, off_t, off_t)>("fallocate");
    if (Observe("fallocate", PathOf(Handle),
                Mode == FALLOC_FL_KEEP_SIZE ? "reserve keeping the size" : "reserve growing"))
        return -1;
    return RealFallocate(Handle, Mode, Offset, Length);
}

int fallocate64(int Handle, int Mode, off_t Offset, off_t Length) {
    return fallocate(Handle, Mode, Offset, Length);
}

int posix_fallocate(int Handle, off_t Offset, off_t Length) {
    static auto* const RealReserve = Real<int(int, off_t, off_t)>("posix_fallocate");
    if (Observe("fallocate", PathOf(Handle), "reserve growing"))
        return errno;
    return RealReserve(Handle, Offset, Length);
}

ssize_t write(int Handle, const void* Data, size_t Count) {
    static auto* const RealWrite = Real<ssize_t(int, const void*, size_t)>("write");
    // Only what the tests watch: a lookup per write of every other file would cost.
    if (!Watch().Folder.empty() && Observe("write", PathOf(Handle), "write"))
        return -1;
    return RealWrite(Handle, Data, Count);
}

} // extern "C"

namespace {

// Watches a folder of the test's own for as long as it lives.
class TWatched {
public:
    TWatched() {
        FFolder = fs::canonical(fs::path(FDir.File("x")).parent_path()).string();
        TWatch& W = Watch();
        const std::lock_guard Guard(W.Lock);
        W.Folder = FFolder;
        W.Faults.clear();
    }
    // From now on, with Faults planted: what the set-up did is forgotten.
    void Arm(std::vector<TFault> Faults = {}) {
        TWatch& W = Watch();
        const std::lock_guard Guard(W.Lock);
        W.Events.clear();
        W.Faults = std::move(Faults);
    }
    ~TWatched() {
        TWatch& W = Watch();
        const std::lock_guard Guard(W.Lock);
        W.Folder.clear();
    }
    std::string File(const std::string& Name) const { return FFolder + "/" + Name; }
    std::vector<std::string> Events() {
        TWatch& W = Watch();
        const std::lock_guard Guard(W.Lock);
        return W.Events;
    }

private:
    TTempDir FDir;
    std::string FFolder;
};

std::vector<std::string> Without(std::vector<std::string> Events, const std::string& Name) {
    std::erase(Events, Name);
    return Events;
}

struct TImage : TPngImage {
    TImage() { MakeDecoded(*this, 64, 64, 3, 8, 2); }
};

Bytes OldContents(size_t Size) {
    return Bytes(Size, 'z');
}

void WriteFile(const std::string& Path, const Bytes& Data) {
    std::ofstream(Path, std::ios::binary)
        .write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
}

ino_t InodeOf(const std::string& Path) {
    struct stat St {};
    return ::stat(Path.c_str(), &St) == 0 ? St.st_ino : 0;
}

// Where the file system has no unnamed files, the new file has a name from the start.
const TFault NoUnnamedFiles = {"create unnamed", EOPNOTSUPP, 1000};

TEST(SaveDurability, NewFileIsOpenToItsOwnerOnlyThenSyncedRenamedAndTheFolderSynced) {
    for (const auto& [Existed, Unnamed] :
         {std::pair{false, true}, {true, true}, {false, false}, {true, false}}) {
        SCOPED_TRACE(Existed ? "over a file" : "a new name");
        SCOPED_TRACE(Unnamed ? "unnamed new file" : "named new file");
        TWatched Dir;
        const std::string Path = Dir.File("picture.png");
        if (Existed) {
            WriteFile(Path, OldContents(100)); // a no-op outside the watched calls
            ::chmod(Path.c_str(), 0644);
        }
        TImage Image;
        Dir.Arm(Unnamed ? std::vector<TFault>{} : std::vector{NoUnnamedFiles});
        Image.SaveToFile(Path);
        EXPECT_EQ(DecodedPixels(TTempDir::Read(Path)), PixelsOf(Image));
        EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(Path).parent_path()),
                                fs::directory_iterator()),
                  1)
            << "nothing left beside the target";
        // The whole life of the new file: made with no access for others, widened once
        // complete, on disk before its rename, and the rename on disk after it.
        std::vector<std::string> Expected = {"create 0600", "fchmod", "fsync file", "rename",
                                             "fsync folder"};
        // The target's owner, and no access list from the folder's default one.
        if (Existed)
            Expected.insert(Expected.begin() + 1, {"fchown", "fremovexattr"});
        if (!Unnamed)
            Expected.insert(Expected.begin(), {"create 0600", "create unnamed failed"});
        EXPECT_EQ(Without(Dir.Events(), "write"), Expected);
    }
}

// Every name of a hard-linked file shows the new picture: written in place, its room
// reserved without growing, and synced.
TEST(SaveDurability, InPlaceReservesWithoutGrowingAndSyncs) {
    TWatched Dir;
    const std::string Path = Dir.File("picture.png");
    WriteFile(Path, OldContents(100));
    fs::create_hard_link(Path, Dir.File("other.png"));
    TImage Image;
    Dir.Arm();
    Image.SaveToFile(Path);
    EXPECT_EQ(DecodedPixels(TTempDir::Read(Dir.File("other.png"))), PixelsOf(Image));
    // Opened as open(..., 0666) would make a missing file.
    const std::vector<std::string> Expected = {"open 0666", "reserve keeping the size",
                                               "fsync file"};
    EXPECT_EQ(Without(Dir.Events(), "write"), Expected);
}

// A write that fails in place after the reservation leaves the old contents at their length.
TEST(SaveDurability, FailedWriteInPlaceLeavesNoZerosBehind) {
    TWatched Dir;
    const std::string Path = Dir.File("picture.png");
    WriteFile(Path, OldContents(100));
    fs::create_hard_link(Path, Dir.File("other.png"));
    TImage Image;
    Dir.Arm({{.Call = "write", .Error = EIO, .Times = 1000}});
    EXPECT_THROW(Image.SaveToFile(Path), EWriteError);
    EXPECT_EQ(TTempDir::Read(Path), OldContents(100));
}

// A transient failure while the new file is made fails the save, the target untouched and
// not written in place; an interruption is only made again.
struct TFaultCase {
    const char* Name;
    std::vector<TFault> Faults;
    bool Fails;
    const char* Reason = "";
};

void PrintTo(const TFaultCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class SaveFault : public ::testing::TestWithParam<TFaultCase> {};

TEST_P(SaveFault, FailsOrRetriesButNeverFallsBackInPlace) {
    const TFaultCase& Case = GetParam();
    TWatched Dir;
    const std::string Path = Dir.File("picture.png");
    WriteFile(Path, OldContents(100));
    ::chmod(Path.c_str(), 0644);
    const ino_t Before = InodeOf(Path);
    TImage Image;
    Dir.Arm(Case.Faults);
    if (!Case.Fails) {
        Image.SaveToFile(Path);
        EXPECT_EQ(DecodedPixels(TTempDir::Read(Path)), PixelsOf(Image));
        EXPECT_NE(InodeOf(Path), Before) << "replaced, not written in place";
        return;
    }
    try {
        Image.SaveToFile(Path);
        ADD_FAILURE() << "the save went on";
    } catch (const Exception& E) {
        EXPECT_NE(std::string(E.what()).find(Case.Reason), std::string::npos) << E.what();
        EXPECT_NE(std::string(E.what()).find(Path), std::string::npos) << E.what();
    }
    EXPECT_EQ(TTempDir::Read(Path), OldContents(100));
    EXPECT_EQ(InodeOf(Path), Before);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(Path).parent_path()),
                            fs::directory_iterator()),
              1)
        << "nothing left beside the target";
}

const TFaultCase FaultCases[] = {
    {"CreateIoError", {{"create unnamed", EIO, 1000}}, true, "Input/output error"},
    {"CreateInterrupted", {{"create unnamed", EINTR, 1}}, false},
    {"CreateNamedIoError",
     {NoUnnamedFiles, {"create named", EIO, 1000}},
     true,
     "Input/output error"},
    {"CreateNamedInterrupted", {NoUnnamedFiles, {"create named", EINTR, 1}}, false},
    {"FchownIoError", {{"fchown", EIO, 1000}}, true, "Input/output error"},
    {"FchownInterrupted", {{"fchown", EINTR, 1}}, false},
    {"RemoveAccessListIoError", {{"fremovexattr", EIO, 1000}}, true, "Input/output error"},
    {"RemoveAccessListInterrupted", {{"fremovexattr", EINTR, 1}}, false},
    {"FsyncIoError", {{"fsync", EIO, 1}}, true, "Input/output error"},
};

INSTANTIATE_TEST_SUITE_P(Faults, SaveFault, ::testing::ValuesIn(FaultCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
