// Steps 1 and 2 on POSIX: the path followed once to the directory that holds
// the file, and the file's bytes and version as read there.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/profile.h"
#include "platform/profile_rules.h"
#include "platform/posix/update.h"

PROFILE_UPDATE Update;

BOOL FailWith(DWORD Error)
{
    SetLastError(Error);
    return FALSE;
}

BOOL EndStep(BOOL Done)
{
    if (!NotStopped())
        return FALSE;
    if (Done)
        SetLastError(0);
    return Done;
}

BOOL IsTheProfile(LPCSTR Path) { return Update.Path[0] != '\0' && Path != NULL && strcmp(Path, Update.Path) == 0; }

static void VersionOf(const struct stat *Status, FILE_VERSION *Version)
{
    memset(Version, 0, sizeof *Version);
    Version->Device = Status->st_dev;
    Version->Inode = Status->st_ino;
    Version->Size = Status->st_size;
    Version->Modified = Status->st_mtim;
    Version->Changed = Status->st_ctim;
}

BOOL IsVersionRead(const struct stat *Status)
{
    FILE_VERSION Version;
    VersionOf(Status, &Version);
    return S_ISREG(Status->st_mode) && memcmp(&Version, &Update.Version, sizeof Version) == 0;
}

// Watches the file opened as `File` for changes to its content, its
// attributes and its name, where the kernel can (a limit on watches, a /proc
// that is not there: the version alone tells then).
static void StartWatch(int File)
{
    char Path[32];
    snprintf(Path, sizeof Path, "/proc/self/fd/%d", File);
    Update.Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (Update.Watch > 0 &&
        inotify_add_watch(Update.Watch, Path, IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) < 0)
        EndWatch();
}

void EndWatch(void)
{
    if (Update.Watch > 0)
        close(Update.Watch);
    Update.Watch = 0;
}

// Whether the kernel has told of no change to the file since it was read.
static BOOL NothingNotified(void)
{
    char Events[sizeof(struct inotify_event) + NAME_MAX + 1];
    if (Update.Watch <= 0)
        return TRUE;
    if (read(Update.Watch, Events, sizeof Events) > 0)
        return FailWith(ERROR_PROFILE_CHANGED_SINCE_READ);
    return errno == EAGAIN || FailWith(errno);
}

BOOL NameHoldsTheVersionRead(void)
{
    struct stat Status;
    if (fstatat(Update.Directory, Update.Name, &Status, AT_SYMLINK_NOFOLLOW) != 0)
        return FailWith(errno == ENOENT ? ERROR_PROFILE_CHANGED_SINCE_READ : errno);
    return IsVersionRead(&Status) ? NothingNotified() : FailWith(ERROR_PROFILE_CHANGED_SINCE_READ);
}

// Opens the file by its name in its directory with `Access`, never following
// a link, and without blocking: what the name holds may have become a FIFO
// meanwhile. A lease that another program holds on the file (a Samba oplock,
// an NFS delegation) is waited for as a lock is: the first try asks the
// holder to give it up, later ones find whether it has, up to LOCK_WAIT_MS,
// then ERROR_PROFILE_LOCKED. -1, with the last error, when it cannot be had.
static int OpenByName(int Access)
{
    for (DWORD Waited = 0;; Waited += 10) {
        int File = openat(Update.Directory, Update.Name, Access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (File >= 0)
            return File;
        if (errno != EWOULDBLOCK || Waited >= LOCK_WAIT_MS) {
            FailWith(errno != EWOULDBLOCK ? errno : ERROR_PROFILE_LOCKED);
            return -1;
        }
        if (!NotStopped())
            return -1;
        Sleep(10);
    }
}

int OpenTheVersionRead(int Access)
{
    int File = OpenByName(Access);
    if (File < 0) {
        DWORD Error = GetLastError();
        FailWith(Error == ENOENT || Error == ELOOP ? ERROR_PROFILE_CHANGED_SINCE_READ : Error);
        return -1;
    }
    struct stat Status;
    DWORD Error = ERROR_PROFILE_CHANGED_SINCE_READ;
    if (fstat(File, &Status) != 0)
        Error = errno;
    else if (IsVersionRead(&Status))
        return File;
    close(File);
    FailWith(Error);
    return -1;
}

static const int MAX_LINKS = 40;  // as many as the kernel follows in one path

// A walk along a path, one name at a time, each opened without following
// it: a link is read and its target's names take its place, so that every
// link is seen, and judged, exactly once.
typedef struct {
    int Directory;     // where the next name is looked up
    char *Names;       // the names still to walk, of malloc's
    const char *Rest;  // where they go on in Names
    int Links;         // links followed so far
} PATH_WALK;

// The next name of a path from `Rest` on, or NULL: empty names and "." are
// passed over. `Length` receives its length.
static const char *NextName(const char *Rest, size_t *Length)
{
    for (;;) {
        while (*Rest == '/')
            Rest++;
        *Length = strcspn(Rest, "/");
        if (*Length != 1 || Rest[0] != '.')
            return *Length != 0 ? Rest : NULL;
        Rest++;
    }
}

// The target of the symbolic link `Link` (opened with O_PATH), followed by
// "/" and `Rest`, in a new buffer of malloc's; NULL, with the last error,
// when it cannot be had.
static char *LinkTargetAndRest(int Link, const char *Rest)
{
    size_t RestLength = strlen(Rest);
    for (size_t Size = 256;; Size *= 2) {
        char *Names = (char *)malloc(Size + 1 + RestLength + 1);
        if (Names == NULL) {
            FailWith(ENOMEM);
            return NULL;
        }
        ssize_t Length = readlinkat(Link, "", Names, Size);
        if (Length >= 0 && (size_t)Length < Size) {
            Names[Length] = '/';
            memcpy(Names + Length + 1, Rest, RestLength + 1);
            return Names;
        }
        FailWith(errno);
        free(Names);
        if (Length < 0)
            return NULL;
    }
}

// Follows the link `Link` that the walk's last name found. Run by root, a
// link that belongs to another user is refused: root must not be steered by
// another user's link onto a file that only root may write. A link on /proc
// (a process's root, working directory or open file) names its target in
// that process's view, or not at all: the kernel follows it, and it must
// lead to a directory. Its name cannot have changed meanwhile, as /proc's
// directories are the kernel's own.
static BOOL FollowLink(PATH_WALK *Walk, int Link, const struct stat *Status, BOOL Last)
{
    struct statfs FileSystem;
    if (++Walk->Links > MAX_LINKS)
        return FailWith(ELOOP);
    if (geteuid() == 0 && Status->st_uid != 0)
        return FailWith(ERROR_PROFILE_FOREIGN_LINK);
    if (fstatfs(Link, &FileSystem) != 0)
        return FailWith(errno);
    if (FileSystem.f_type == PROC_SUPER_MAGIC) {
        int Followed = openat(Walk->Directory, Update.Name, O_PATH | O_CLOEXEC);
        struct stat Target;
        DWORD Error = Followed < 0 || fstat(Followed, &Target) != 0 ? errno
                      : !S_ISDIR(Target.st_mode)                    ? (Last ? ERROR_PROFILE_LINK_TO_FILE : ENOTDIR)
                      : Last                                        ? EISDIR
                                                                    : 0;
        if (Error != 0) {
            if (Followed >= 0)
                close(Followed);
            return FailWith(Error);
        }
        close(Walk->Directory);
        Walk->Directory = Followed;
        return TRUE;
    }
    char *Names = LinkTargetAndRest(Link, Walk->Rest);
    if (Names == NULL)
        return FALSE;
    free(Walk->Names);
    Walk->Names = Names;
    Walk->Rest = Names;
    if (Names[0] == '/') {
        close(Walk->Directory);
        Walk->Directory = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (Walk->Directory < 0)
            return FailWith(errno);
    }
    return TRUE;
}

// Takes the walk's next name into Update.Name: enters a directory, follows
// a link, or, for the last name, finds the file (`Found`). A last name that
// does not exist names a file yet to be made.
static BOOL TakeStep(PATH_WALK *Walk, BOOL *Found)
{
    size_t Length;
    const char *Name = NextName(Walk->Rest, &Length);
    if (Name == NULL)
        return FailWith(EISDIR);  // "/" or ".", or a link to them
    if (Length > NAME_MAX)
        return FailWith(ENAMETOOLONG);
    memcpy(Update.Name, Name, Length);
    Update.Name[Length] = '\0';
    Walk->Rest = Name + Length;
    BOOL Last = NextName(Walk->Rest, &Length) == NULL;
    struct stat Status;
    int Entry = openat(Walk->Directory, Update.Name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (Entry < 0 || fstat(Entry, &Status) != 0) {
        FailWith(errno);
        if (Entry >= 0)
            close(Entry);
        *Found = GetLastError() == ENOENT && Last;
        return *Found;
    }
    BOOL Stepped = TRUE;
    if (S_ISLNK(Status.st_mode))
        Stepped = FollowLink(Walk, Entry, &Status, Last);
    else if (Last)
        *Found = TRUE;
    else if (!S_ISDIR(Status.st_mode))
        Stepped = FailWith(ENOTDIR);
    if (Stepped && !*Found && !S_ISLNK(Status.st_mode)) {
        close(Walk->Directory);
        Walk->Directory = Entry;
    } else {
        close(Entry);
    }
    return Stepped;
}

// Follows every symbolic link of `Path`, the last name's included, once:
// Update.Directory becomes the directory that holds the file, and
// Update.Name its name there.
static BOOL FollowPath(LPCSTR Path)
{
    if (Path[0] == '\0')
        return FailWith(ENOENT);
    PATH_WALK Walk = {open(Path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC), strdup(Path), NULL, 0};
    Walk.Rest = Walk.Names;
    BOOL Walked = Walk.Names != NULL ? Walk.Directory >= 0 || FailWith(errno) : FailWith(ENOMEM);
    BOOL Found = FALSE;
    while (Walked && !Found)
        Walked = TakeStep(&Walk, &Found);
    free(Walk.Names);
    if (!Walked && Walk.Directory >= 0)
        close(Walk.Directory);
    Update.Directory = Walk.Directory;
    return Walked;
}

BOOL LocateProfile(LPCSTR Path, LPSTR Profile, DWORD Size)
{
    EndTurn();
    EndWatch();
    FreeText(&Update.Text);
    if (Update.Path[0] != '\0')
        close(Update.Directory);
    memset(&Update, 0, sizeof Update);
    if (strlen(Path) >= Size || strlen(Path) >= sizeof Update.Path)
        return FailWith(ENAMETOOLONG);
    // An update starts here: from now on a stop signal fails its next step.
    CatchStopSignals();
    BOOL Located = FollowPath(Path);
    if (Located) {
        strcpy(Update.Path, Path);
        strcpy(Profile, Path);
    }
    return EndStep(Located);
}

// Why a file of this type is not read: only regular files are.
static DWORD NotRegularError(mode_t Mode)
{
    return S_ISDIR(Mode)    ? EISDIR
           : S_ISFIFO(Mode) ? ERROR_PROFILE_FIFO
           : S_ISSOCK(Mode) ? ERROR_PROFILE_SOCKET
                            : ERROR_PROFILE_DEVICE;
}

// Reads `Length` bytes from `File` into a new buffer of malloc's, and makes
// sure that no more follow; NULL with the error when it cannot (more or
// fewer bytes: ERROR_PROFILE_CHANGED_SINCE_READ).
static char *ReadWhole(int File, size_t Length)
{
    char *Bytes = (char *)AllocateText(Length + 1);
    if (Bytes == NULL) {
        FailWith(ENOMEM);
        return NULL;
    }
    size_t Done = 0;
    ssize_t Got = 1;
    // One byte more: a file that grew while read is not the version noted.
    while (Got > 0 && Done <= Length) {
        Got = read(File, Bytes + Done, Length + 1 - Done);
        if (Got < 0 && errno == EINTR)
            Got = 1;
        else if (Got > 0)
            Done += (size_t)Got;
    }
    if (Got < 0 || Done != Length) {
        FailWith(Got < 0 ? errno : ERROR_PROFILE_CHANGED_SINCE_READ);
        free(Bytes);
        return NULL;
    }
    return Bytes;
}

DWORD ReadTheFile(void)
{
    FreeText(&Update.Text);
    EndWatch();
    Update.Written = FALSE;
    Update.Utf16 = FALSE;
    // The type first, without opening: opening a FIFO would release a
    // program waiting to write into it, and a device may do anything.
    struct stat Status;
    if (fstatat(Update.Directory, Update.Name, &Status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // A link found where the resolved file stood was put there since.
    if (S_ISLNK(Status.st_mode))
        return ERROR_PROFILE_CHANGED_SINCE_READ;
    if (!S_ISREG(Status.st_mode))
        return NotRegularError(Status.st_mode);
    int File = OpenByName(O_RDONLY);
    if (File < 0)
        return GetLastError() == ELOOP ? ERROR_PROFILE_CHANGED_SINCE_READ : GetLastError();
    StartWatch(File);
    clock_gettime(CLOCK_REALTIME, &Update.ReadAt);
    clock_gettime(CLOCK_MONOTONIC, &Update.ReadAtSteady);
    struct stat Opened;
    struct statfs FileSystem;
    char *Bytes = NULL;
    if (fstat(File, &Opened) != 0)
        FailWith(errno);
    else if (!S_ISREG(Opened.st_mode) || Opened.st_ino != Status.st_ino || Opened.st_dev != Status.st_dev)
        FailWith(ERROR_PROFILE_CHANGED_SINCE_READ);
    else if (fstatfs(File, &FileSystem) != 0)
        FailWith(errno);
    // Their sizes say nothing of what they hold.
    else if (FileSystem.f_type == PROC_SUPER_MAGIC || FileSystem.f_type == SYSFS_MAGIC)
        FailWith(ERROR_PROFILE_PSEUDO_FILE);
    else
        Bytes = ReadWhole(File, (size_t)Opened.st_size);
    close(File);
    if (Bytes == NULL)
        return GetLastError();
    VersionOf(&Opened, &Update.Version);
    size_t Length = (size_t)Opened.st_size;
    // A UTF-16 file is read as the Win32 functions read it, but would be
    // damaged by narrow lines written into it.
    Update.Utf16 = StartsWithUtf16ByteOrderMark(Bytes, Length);
    if (Update.Utf16) {
        char *Text = (char *)malloc((Length - 2) / 2 * 3 + 1);
        if (Text != NULL)
            Length = Utf16ToUtf8(Bytes, Length, Text);
        free(Bytes);
        Bytes = Text;
    }
    if (Bytes == NULL || !IndexText(&Update.Text, Bytes, Length))
        return ENOMEM;
    return 0;
}

BOOL ReadProfile(LPCSTR Profile)
{
    if (!IsTheProfile(Profile))
        return FailWith(EINVAL);
    DWORD Error = ReadTheFile();
    // A file that was there when read before and is gone now was removed by
    // another program; it is never created anew.
    if (Error == ENOENT && Update.ReadBefore)
        Error = ERROR_PROFILE_CHANGED_SINCE_READ;
    Update.ReadError = Error;
    Update.ReadBefore = Update.ReadBefore || Error == 0;
    return EndStep(Error == 0 || FailWith(Error));
}
