// The POSIX layer's own declarations: the one update a run makes, which
// each step of platform/profile.h fills in turn, and what the steps share.
#ifndef EMSGRAFT_PLATFORM_POSIX_UPDATE_H
#define EMSGRAFT_PLATFORM_POSIX_UPDATE_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include "platform/base.h"

// Which version of a file was read: it is the same file, unchanged, while
// all of these are. The change time, which no program can set, tells an
// edit whose writer put the modification time back (cp -p, touch -r).
typedef struct {
    dev_t Device;
    ino_t Inode;
    off_t Size;
    struct timespec Modified;
    struct timespec Changed;
} FILE_VERSION;

// A line that a write added: the line, its line break and a NUL, in one
// allocation.
typedef struct {
    char *Text;
    size_t Length;  // of the line, without its break
    BOOL Header;    // the header of a section added at the end
} ADDED_LINE;

// What the writes changed at one offset of the text read: lines added
// before the line that starts there (or, at the text's end, after its last
// line), and a new text for that line, whose line break stays.
typedef struct {
    size_t Offset;
    ADDED_LINE *Added;
    size_t AddedCount;
    char *Replacement;  // NULL: the line as read
    size_t ReplacementLength;
    size_t ReplacedEnd;  // where the line's own text ends in the text read
} TEXT_EDIT;

// A profile's text (profile_text.cpp): the bytes read, never changed; the
// index of its sections, by which a name is found without reading every
// header; and the edits that the writes made, by offset.
typedef struct {
    char *Bytes;  // NULL: no text
    size_t Length;
    size_t Start;  // where the lines start: after a UTF-8 byte-order mark
    char Eol[3];   // the line break of new lines: the file's first one
    // The sections of the file in order, [0] being the lines before the
    // first header: a fingerprint of each name, and where every
    // CHECKPOINT_EVERY-th header starts.
    uint16_t *Fingerprints;
    size_t Sections;
    size_t *Checkpoints;
    TEXT_EDIT *Edits;
    size_t EditCount;
} PROFILE_TEXT;

// The one update of a run. It is in one of these states, told by its fields:
//   none      Path empty: no path located. Reads give nothing, the steps
//             and writes fail (EINVAL).
//   located   LocateProfile: Path, Directory and Name set. Reads read the
//             file as it stands once one was read (ReadBefore); so it is
//             again after a commit or an abandon.
//   read      ReadProfile: Text.Bytes, Version and the times of the read
//             set; or Text.Bytes NULL and ReadError why, and BeginProfileUpdate
//             fails for that reason.
//   begun     BeginProfileUpdate: Begun, Turn holds the file read, locked, and
//             Carried what the new file takes from it. The writes edit Text
//             (Written once one changed it).
//   on disk   CommitProfileUpdate: the new file beside the file, Temporary
//             its name, from its creation to the rename or its removal.
// A commit or an abandon goes back to located.
typedef struct {
    // LocateProfile: the path as given (empty: none located), the directory
    // that holds the file, held open, and the file's name in it (never a
    // link).
    char Path[MAX_PATH];
    int Directory;
    char Name[NAME_MAX + 1];

    // ReadProfile.
    PROFILE_TEXT Text;
    DWORD ReadError;
    BOOL ReadBefore;  // a file was read at an earlier attempt of this run
    BOOL Utf16;       // read decoded, and not to be written
    FILE_VERSION Version;
    struct timespec ReadAt;        // CLOCK_REALTIME just before the file's times were taken
    struct timespec ReadAtSteady;  // CLOCK_MONOTONIC then
    // The kernel's notifications of changes to the file read, from before its
    // bytes were read (0 or less: none to be had): a change that a coarse clock
    // hides from the version, even one made while the bytes are compared.
    int Watch;

    // BeginProfileUpdate: the file read, held open for writing until the
    // update ends: the turn that runs of this program take (a write lock on
    // it), and what the new file carries over from it (carry_over.cpp).
    BOOL Begun;
    int Turn;
    struct stat Carried;
    BOOL HasInodeFlags;
    int InodeFlags;
    BOOL HasProjectId;
    unsigned ProjectId;
    BOOL Written;

    // CommitProfileUpdate: the new file's name, and the file system's time
    // when it was made (its time), with CLOCK_MONOTONIC's then.
    char Temporary[NAME_MAX + 1];
    struct timespec MadeAt;
    struct timespec MadeAtSteady;
} PROFILE_UPDATE;

extern PROFILE_UPDATE Update;

// Sets the last error; FALSE.
BOOL FailWith(DWORD Error);
// A step of an update ends: FALSE, the stop told as its reason, once one
// has come (NotStopped), whatever became of the step; else `Done`, and a
// step done leaves no error.
BOOL EndStep(BOOL Done);
// Whether `Path` names the profile that LocateProfile located.
BOOL IsTheProfile(LPCSTR Path);

// Steps 1 and 2 (locate.cpp).
// Opens the file with `Access` (O_RDONLY, O_RDWR) when it is still the
// version read; else -1, and the error ERROR_PROFILE_CHANGED_SINCE_READ for a
// file changed, replaced or removed.
int OpenTheVersionRead(int Access);
BOOL IsVersionRead(const struct stat *Status);
// Whether the file's name in its directory still holds the version read,
// and nothing has changed the file since it was read, as far as the
// kernel's notifications tell.
BOOL NameHoldsTheVersionRead(void);
// Stops watching the file read for changes.
void EndWatch(void);
// Reads the file as it stands into Text, dropping what was read and written
// before; returns the error that ReadError keeps.
DWORD ReadTheFile(void);

// Steps 3, 4 and 6 (draft.cpp): lets go of the file held, and so of the
// turn on it.
void EndTurn(void);

// The text (profile_text.cpp). Takes the bytes (`Length` at `Bytes`, of
// malloc's) and indexes them; FALSE, the bytes freed, when the index does
// not fit in memory.
BOOL IndexText(PROFILE_TEXT *Text, char *Bytes, size_t Length);
void FreeText(PROFILE_TEXT *Text);
// Memory for a text or its index, freed by free(): on huge pages where the
// system gives them on request and the block is large enough, as faulting
// in a large block 4 KiB at a time costs more than reading a file into it
// (a few dozen faults instead of thousands, each dear on a virtual machine).
void *AllocateText(size_t Size);
// Whether `Path` names the profile. Its text, where a commit or an abandon
// dropped it, is read again as the file stands.
BOOL TextToRead(LPCSTR Path);
// Sets `Key` to `Value` in `Section` (a write that reads back as written),
// adding what is missing; `Changed` tells whether the text changed. FALSE
// (ENOMEM) when it cannot.
BOOL SetTextValue(PROFILE_TEXT *Text, const char *Section, const char *Key, const char *Value, BOOL *Changed);
// Writes the edited text to `File` (WriteAll).
BOOL WriteText(const PROFILE_TEXT *Text, int File);

// Step 5 (commit.cpp): writes all of `Bytes` to `File`, failing at a stop.
BOOL WriteAll(int File, const char *Bytes, size_t Length);

// What the new file carries over from the file (carry_over.cpp): reads it
// from the file held; gives the empty new file its inode flags and project
// ID, and the written one its owner, group, extended attributes and mode
// bits. What the system refuses to give is ERROR_PROFILE_OWNER_NOT_KEPT,
// ..._ATTRIBUTES_NOT_KEPT or ..._FLAGS_NOT_KEPT; any other failure (a full
// disk, an I/O error) is told as itself.
BOOL ReadCarried(void);
BOOL GiveCarriedInodeFlags(int Copy);
BOOL GiveCarriedOwnerAndAttributes(int Copy);

// What other programs and the user do to an update (interference.cpp).
// From the first call on, for the rest of the process, SIGINT, SIGTERM,
// SIGHUP, SIGQUIT and SIGXCPU (those not ignored) are noted instead of
// ending it; a
// second one removes the temporary file (MarkTemporaryOnDisk) and ends the
// process by its default action, so that an update stuck in a system call
// can still be left.
void CatchStopSignals(void);
// FALSE, with the error ERROR_PROFILE_INTERRUPTED + the signal, once one
// has come; TRUE otherwise.
BOOL NotStopped(void);
// Holds the stop signals back from the creation of the temporary file until
// it is marked on disk, so that the handler never misses it.
void HoldStopSignals(BOOL Held);
// Whether Update.Temporary names a file in Update.Directory that a second
// signal must remove.
void MarkTemporaryOnDisk(BOOL OnDisk);

#endif
