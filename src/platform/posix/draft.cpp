// Steps 3, 4 and 6 on POSIX: the file held for its replacement and this
// run's turn on it taken, the writes made to the text in memory (the draft),
// and both dropped after a failure.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>
#include <unistd.h>

#include "platform/profile.h"
#include "platform/profile_rules.h"
#include "platform/posix/update.h"

void EndTurn(void)
{
    if (Update.Begun)
        close(Update.Turn);
    Update.Begun = FALSE;
}

// Whether new files may be made and removed in the file's directory: one
// that is immutable or append-only would refuse the rename, and the removal
// of the temporary file after a failure.
static BOOL DirectoryTakesNewFiles(void)
{
    struct statx Attributes = {};
    if (statx(Update.Directory, "", AT_EMPTY_PATH, 0, &Attributes) != 0)
        return errno == ENOSYS || FailWith(errno);
    const __u64 REFUSING = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    return !(Attributes.stx_attributes & Attributes.stx_attributes_mask & REFUSING) || FailWith(EPERM);
}

// Whether the file is still the version read, and could be replaced: this
// process may write it (the effective IDs decide; a read-only file system
// and an immutable file refuse root too), and neither it nor its directory
// would refuse the rename, to root too. Holds the file open for writing from
// here to the end of the update, and notes what the new file must carry.
static BOOL StillReplaceable(void)
{
    if (!NameHoldsTheVersionRead())
        return FALSE;
    Update.Turn = OpenTheVersionRead(O_RDWR);
    Update.Begun = Update.Turn >= 0;
    if (!Update.Begun || !ReadCarried())
        return FALSE;
    if (Update.HasInodeFlags && (Update.InodeFlags & (FS_IMMUTABLE_FL | FS_APPEND_FL)))
        return FailWith(EPERM);
    return DirectoryTakesNewFiles();
}

// Where runs of this program lock the file for their turn: one byte beyond
// any content it can have.
static const off_t TURN_OFFSET = INT64_MAX - 1;

// Runs of this program on the same file take turns from the check before
// the new file is written to the rename, so that two never both put one in
// place: each holds a write lock (fcntl, of its open file) on the byte at
// TURN_OFFSET. Another program's write lock anywhere on the file (an
// editor's, a script's) is waited for too, up to LOCK_WAIT_MS, then
// ERROR_PROFILE_LOCKED. Both need the file open for writing: a program that
// may only read it cannot hold an update up. Its read lock over the turn's
// byte can keep runs from locking it: they then go on without a turn, the
// version read still checked before the rename. A run that waited finds the
// file replaced by the run before it, and reads that one's result.
static BOOL TakeTurn(void)
{
    for (DWORD Waited = 0;; Waited += 10) {
        if (!NotStopped())
            return FALSE;
        struct flock Theirs = {};
        Theirs.l_type = F_RDLCK;  // what a write lock of theirs would refuse
        Theirs.l_whence = SEEK_SET;
        // A file system that knows no such locks has none to wait for.
        if (fcntl(Update.Turn, F_OFD_GETLK, &Theirs) != 0)
            return TRUE;
        if (Theirs.l_type == F_UNLCK) {
            struct flock Ours = {};
            Ours.l_type = F_WRLCK;
            Ours.l_whence = SEEK_SET;
            Ours.l_start = TURN_OFFSET;
            Ours.l_len = 1;
            if (fcntl(Update.Turn, F_OFD_SETLK, &Ours) == 0)
                return TRUE;
            if (errno != EAGAIN && errno != EACCES)
                return FailWith(errno);
            // No write lock was there: a reader's read lock holds the byte.
            Theirs = Ours;
            if (fcntl(Update.Turn, F_OFD_GETLK, &Theirs) == 0 && Theirs.l_type == F_RDLCK)
                return TRUE;
        }
        if (Waited >= LOCK_WAIT_MS)
            return FailWith(ERROR_PROFILE_LOCKED);
        Sleep(10);
    }
}

BOOL BeginProfileUpdate(LPCSTR Profile, LPSTR Draft, DWORD Size)
{
    if (!IsTheProfile(Profile))
        return FailWith(EINVAL);
    EndTurn();
    // What the update writes rests on what was read: a file that could not
    // be read is not written, even if it could be read now. The writes stay
    // in memory until committed: what would refuse them is best known
    // before the first one.
    BOOL Begun = Update.Text.Bytes != NULL || FailWith(Update.ReadError != 0 ? Update.ReadError : EINVAL);
    if (Begun && Update.Utf16)
        Begun = FailWith(ERROR_PROFILE_UTF16);
    Begun = Begun && StillReplaceable() && TakeTurn() && NameHoldsTheVersionRead();
    if (Begun && strlen(Profile) >= Size)
        Begun = FailWith(ENAMETOOLONG);
    if (!Begun)
        EndTurn();
    else
        strcpy(Draft, Profile);  // the draft is the text in memory
    return EndStep(Begun);
}

// Whether `Key`=`Value` written into `Section` reads back as written: no
// line breaks, and the line written reads as a key named by all of the
// trimmed key, not as a header ("[k=v]") nor cut short by an "=" in the
// name. A key that starts with a byte-order mark is refused: as the first
// line of a file it would make the file read as UTF-16, or lose the mark.
// EINVAL when it does not.
static BOOL ReadsBackAsWritten(LPCSTR Section, LPCSTR Key, LPCSTR Value)
{
    if (strpbrk(Section, "\r\n") != NULL || strpbrk(Key, "\r\n") != NULL || strpbrk(Value, "\r\n") != NULL)
        return FailWith(EINVAL);
    const char *Name = Key;
    size_t NameLength = strlen(Key), ValueLength = strlen(Value);
    TrimProfileBlanks(&Name, &NameLength);
    if (NameLength == 0 || ProfileTextStart(Name, NameLength) != 0 || StartsWithUtf16ByteOrderMark(Name, NameLength))
        return FailWith(EINVAL);
    char *Line = (char *)malloc(NameLength + 1 + ValueLength + 1);
    if (Line == NULL)
        return FailWith(ENOMEM);
    memcpy(Line, Name, NameLength);
    Line[NameLength] = '=';
    memcpy(Line + NameLength + 1, Value, ValueLength + 1);
    PROFILE_LINE Written = ClassifyProfileLine(Line, NameLength + 1 + ValueLength);
    BOOL Readable = (IsProfileKey(Written.Kind) || Written.Kind == PROFILE_LINE_COMMENT) &&
                    Written.NameLength == NameLength;
    free(Line);
    return Readable || FailWith(EINVAL);
}

BOOL WritePrivateProfileStringA(LPCSTR Section, LPCSTR Key, LPCSTR Value, LPCSTR Path)
{
    if (Path == NULL)
        return FailWith(EINVAL);
    if (Section == NULL && Key == NULL && Value == NULL)
        return CommitProfileUpdate(Path);
    if (Section == NULL || Key == NULL || Value == NULL)
        return FailWith(EINVAL);
    if (!ReadsBackAsWritten(Section, Key, Value))
        return FALSE;
    if (!TextToRead(Path))
        return FailWith(EINVAL);
    if (Update.Text.Bytes == NULL || Update.Utf16)
        return FailWith(Update.Utf16 ? ERROR_PROFILE_UTF16 : Update.ReadError);
    BOOL Changed = FALSE;
    if (!SetTextValue(&Update.Text, Section, Key, Value, &Changed))
        return FALSE;
    Update.Written = Update.Written || Changed;
    return TRUE;
}

void AbandonProfileUpdate(LPCSTR Draft)
{
    if (!IsTheProfile(Draft))
        return;
    EndWatch();
    FreeText(&Update.Text);
    Update.Written = FALSE;
    EndTurn();
}

BOOL ProfileChangedSinceRead(void) { return GetLastError() == ERROR_PROFILE_CHANGED_SINCE_READ; }
