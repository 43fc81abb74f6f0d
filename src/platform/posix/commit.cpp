// Step 5 on POSIX: a new file beside the file, given what the file carries
// beside its content, put on disk and renamed over the file in one step.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/profile.h"
#include "platform/posix/update.h"

// The new file is named "." NAME TEMPORARY_MARK and six random letters,
// NAME cut where the whole would be longer than a directory entry allows.
static const char TEMPORARY_MARK[] = ".emsgraft-";
static const size_t RANDOM_LETTERS = 6;

// Pieces of at most 1 MiB, as dd writes: a single write of tens of
// megabytes now and then stalls for many times its usual time.
static const size_t PIECE = (size_t)1 << 20;

BOOL WriteAll(int File, const char *Bytes, size_t Length)
{
    while (Length > 0) {
        if (!NotStopped())
            return FALSE;
        ssize_t Written = write(File, Bytes, Length < PIECE ? Length : PIECE);
        if (Written < 0 && errno != EINTR)
            return FailWith(errno);
        if (Written > 0) {
            Bytes += Written;
            Length -= (size_t)Written;
        }
    }
    return TRUE;
}

static void RandomLetters(char *Letters, size_t Count)
{
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static unsigned Counter = 0;
    unsigned char Bytes[16] = {0};
    if (getrandom(Bytes, Count, GRND_NONBLOCK) != (ssize_t)Count) {
        // No entropy yet: O_EXCL still keeps the name from being taken twice.
        uint64_t Mix = (uint64_t)getpid() * 2654435761u ^ (uint64_t)time(NULL) ^ ++Counter;
        for (size_t i = 0; i < Count; i++, Mix >>= 6)
            Bytes[i] = (unsigned char)Mix;
    }
    for (size_t i = 0; i < Count; i++)
        Letters[i] = LETTERS[Bytes[i] % (sizeof LETTERS - 1)];
    Letters[Count] = '\0';
}

// The new file beside the file, readable and writable by its owner only
// until it takes the file's place (ReplaceTheFile sets that mode whatever the
// umask: the owner must write its attributes); a name that is taken is passed
// over, never used. The stop signals wait until it is marked, so that a
// second one removes it.
static int CreateTemporary(void)
{
    size_t NameLength = strnlen(Update.Name, NAME_MAX - 1 - (sizeof TEMPORARY_MARK - 1) - RANDOM_LETTERS);
    char *Letters = Update.Temporary + 1 + NameLength + sizeof TEMPORARY_MARK - 1;
    Update.Temporary[0] = '.';
    memcpy(Update.Temporary + 1, Update.Name, NameLength);
    memcpy(Update.Temporary + 1 + NameLength, TEMPORARY_MARK, sizeof TEMPORARY_MARK - 1);
    HoldStopSignals(TRUE);
    int File = -1;
    DWORD Error = EEXIST;
    for (int Attempt = 0; File < 0 && Error == EEXIST && Attempt < 100; Attempt++) {
        RandomLetters(Letters, RANDOM_LETTERS);
        File = openat(Update.Directory, Update.Temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        Error = File < 0 ? errno : 0;
    }
    if (File >= 0)
        MarkTemporaryOnDisk(TRUE);
    HoldStopSignals(FALSE);
    if (File < 0)
        FailWith(Error);
    return File;
}

static long long Milliseconds(const struct timespec *Time) { return Time->tv_sec * 1000LL + Time->tv_nsec / 1000000; }

// Whether the file's modification time may hide a change made since it was
// read (RacilyRead), as on a file system whose clock goes in seconds.
static BOOL RacilyReadFile(void)
{
    long long SinceRead = Milliseconds(&Update.MadeAtSteady) - Milliseconds(&Update.ReadAtSteady);
    return RacilyRead(Milliseconds(&Update.Version.Modified), Milliseconds(&Update.ReadAt),
                      Milliseconds(&Update.MadeAt) - SinceRead);
}

// Whether the file held still holds exactly the bytes that were read.
static BOOL StillTheBytesRead(void)
{
    size_t Length = Update.Text.Length;
    char *Piece = (char *)malloc((Length < PIECE ? Length : PIECE) + 1);
    if (Piece == NULL)
        return FailWith(ENOMEM);
    DWORD Error = 0;
    for (size_t At = 0;;) {
        // One byte more than is left: a file longer than what was read differs.
        ssize_t Got = pread(Update.Turn, Piece, (Length - At < PIECE ? Length - At : PIECE) + 1, (off_t)At);
        if (Got < 0 && errno == EINTR)
            continue;
        if (Got < 0)
            Error = errno;
        else if ((size_t)Got > Length - At || memcmp(Piece, Update.Text.Bytes + At, (size_t)Got) != 0 ||
                 (Got == 0 && At != Length))
            Error = ERROR_PROFILE_CHANGED_SINCE_READ;
        if (Got <= 0 || Error != 0)
            break;
        At += (size_t)Got;
    }
    free(Piece);
    return Error == 0 || FailWith(Error);
}

// Whether the file still holds the bytes read, where its time cannot tell,
// and its name the version read, the last thing before the rename.
static BOOL StillTheVersionRead(void)
{
    return (!RacilyReadFile() || StillTheBytesRead()) && NameHoldsTheVersionRead();
}

// The rename is done; a failure here cannot be undone.
static void SyncDirectory(void)
{
    int Directory = openat(Update.Directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Directory >= 0) {
        fsync(Directory);
        close(Directory);
    }
}

// Why the rename failed: within one directory only a project ID that the
// directory passes on to its files, other than the file's, makes it cross
// devices (EXDEV), as the file system keeps the directory's project whole.
static DWORD RenameError(int Error) { return Error == EXDEV ? ERROR_PROFILE_FLAGS_NOT_KEPT : (DWORD)Error; }

// Puts the new file in the file's place: made beside it, given what the
// file carries, synced, checked against the version read and renamed over
// it. On failure the file and its directory are as they were.
static BOOL ReplaceTheFile(void)
{
    if (!NotStopped())
        return FALSE;
    int Copy = CreateTemporary();
    if (Copy < 0)
        return FALSE;
    // The file system's time now, as the new file's time tells it.
    clock_gettime(CLOCK_MONOTONIC, &Update.MadeAtSteady);
    struct stat Made = {};
    BOOL Done = (fstat(Copy, &Made) == 0 && fchmod(Copy, 0600) == 0) || FailWith(errno);
    Update.MadeAt = Made.st_mtim;
    // Before the first byte: some flags take only on an empty file. After
    // the writes: a write drops file capabilities and set-user-ID bits.
    Done = Done && GiveCarriedInodeFlags(Copy) && WriteText(&Update.Text, Copy) &&
           GiveCarriedOwnerAndAttributes(Copy) && NotStopped() && (fsync(Copy) == 0 || FailWith(errno));
    if (close(Copy) != 0 && Done)
        Done = FailWith(errno);
    // The last moment to stop: from the rename on, the update is complete.
    Done = Done && StillTheVersionRead() && NotStopped() &&
           (renameat(Update.Directory, Update.Temporary, Update.Directory, Update.Name) == 0 || FailWith(RenameError(errno)));
    if (!Done)
        unlinkat(Update.Directory, Update.Temporary, 0);
    MarkTemporaryOnDisk(FALSE);
    if (Done)
        SyncDirectory();
    return Done;
}

BOOL CommitProfileUpdate(LPCSTR Draft)
{
    // Another name has no writes of this update to put on disk.
    if (!IsTheProfile(Draft))
        return TRUE;
    // Nothing written: the file stays as it is, its time too.
    if (!Update.Written) {
        EndTurn();
        return TRUE;
    }
    // Only an update begun holds the file it replaces.
    BOOL Committed = Update.Begun ? ReplaceTheFile() : FailWith(EINVAL);
    EndTurn();
    // After a failure the writes stay until abandoned, and a stop that came
    // meanwhile is the reason told. Once renamed, the file is updated.
    if (!Committed)
        return EndStep(FALSE);
    FreeText(&Update.Text);
    EndWatch();
    Update.Written = FALSE;
    SetLastError(0);
    return TRUE;
}
