// Win32 base types and the few conventions that differ between the builds.
// On Windows they come from <windows.h>; on POSIX this header supplies them,
// so the program's logic reads the same on both.
#ifndef EMSGRAFT_PLATFORM_BASE_H
#define EMSGRAFT_PLATFORM_BASE_H

#ifdef _WIN32
#include <windows.h>
#define PATH_SEPARATOR '\\'
// Windows tools take options after "/" as well as "-".
#define OPTION_MARKERS "/-"
#else
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int BOOL;
typedef char *LPSTR;
typedef const char *LPCSTR;
#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define WINAPI
#define PATH_SEPARATOR '/'
// "/" starts an absolute path here, so only "-" marks an option.
#define OPTION_MARKERS "-"
void Sleep(DWORD milliseconds);
DWORD GetCurrentProcessId(void);
// CP_UTF8 where the locale's character set (LC_ALL, LC_CTYPE, LANG) is
// UTF-8, else 0: what the terminal takes the program's bytes for.
#define CP_UTF8 65001
UINT GetConsoleOutputCP(void);
// The error of the platform operation that failed last: an errno value, or
// one of this program's own below. Each operation sets it where it fails.
DWORD GetLastError(void);
void SetLastError(DWORD error);
#define ERROR_NOT_ENOUGH_MEMORY ENOMEM
#endif

// Sets the process up for a run; the first thing main does. On Windows,
// from then on Ctrl+C, Ctrl+Break and a closed console stop an update at its
// next step, rather than ending the process without a word.
void SetUpProcess(void);

// This program's own errors, which GetLastError gives beside the system's
// and LastErrorMessage describes: one line each, its name, code and text.
// Bit 29 marks an application's codes on Windows; errno values lie far below.
// ERROR_PROFILE_INTERRUPTED plus the console event (Windows) or the signal
// (POSIX, described as the system describes the signal): a stop came.
static const DWORD ERROR_PROFILE_INTERRUPTED = 0x20E40100;
#define PROFILE_ERRORS_OF_EVERY_SYSTEM(ERROR) \
    ERROR(ERROR_PROFILE_CHANGED_SINCE_READ, 0x20E40001, "the file was changed or replaced during the update") \
    ERROR(ERROR_PROFILE_LOCKED, 0x20E40002, "the file is locked by another program") \
    ERROR(ERROR_PROFILE_OWNER_NOT_KEPT, 0x20E40005, "its owner, group and permissions cannot be kept") \
    ERROR(ERROR_PROFILE_SECTION_TOO_LARGE, 0x20E40020, \
          "one of the service's sections lists more than 16 MiB of lines that are not keys")
#ifdef _WIN32
#define PROFILE_ERRORS_OF_THIS_SYSTEM(ERROR) \
    ERROR(ERROR_PROFILE_COPY_INCOMPLETE, 0x20E40003, \
          "the new content did not reach the disk whole (is the disk full?)") \
    ERROR(ERROR_PROFILE_COPY_REPLACED, 0x20E40004, "the temporary copy was replaced by another program") \
    ERROR(ERROR_PROFILE_NOT_A_FILE, 0x20E40006, "it names a device, not a file") \
    ERROR(ERROR_PROFILE_OUTSIDE_CODE_PAGE, 0x20E40007, "its full path has characters that the ANSI code page cannot hold") \
    ERROR(ERROR_PROFILE_REDIRECTED, 0x20E40008, \
          "Windows sends a 32-bit program elsewhere by that path; run the 64-bit program (x64\\emsgraft.exe)") \
    ERROR(ERROR_PROFILE_COPY_DIFFERS, 0x20E40009, \
          "the copy written by the profile functions differs from the file at its line %lu") \
    ERROR(ERROR_PROFILE_NOT_READ_BACK, 0x20E4000A, "an entry written does not read back as written") \
    ERROR(ERROR_PROFILE_CTRL_C, ERROR_PROFILE_INTERRUPTED + CTRL_C_EVENT, "interrupted by Ctrl+C") \
    ERROR(ERROR_PROFILE_CTRL_BREAK, ERROR_PROFILE_INTERRUPTED + CTRL_BREAK_EVENT, "interrupted by Ctrl+Break") \
    ERROR(ERROR_PROFILE_CONSOLE_CLOSED, ERROR_PROFILE_INTERRUPTED + CTRL_CLOSE_EVENT, "the console was closed") \
    ERROR(ERROR_PROFILE_LOGGED_OFF, ERROR_PROFILE_INTERRUPTED + CTRL_LOGOFF_EVENT, "the user logged off") \
    ERROR(ERROR_PROFILE_SHUTTING_DOWN, ERROR_PROFILE_INTERRUPTED + CTRL_SHUTDOWN_EVENT, "the system is shutting down")
#else
#define PROFILE_ERRORS_OF_THIS_SYSTEM(ERROR) \
    ERROR(ERROR_PROFILE_FOREIGN_LINK, 0x20E40011, \
          "its path goes through a symbolic link that belongs to another user") \
    ERROR(ERROR_PROFILE_LINK_TO_FILE, 0x20E40012, \
          "its path ends in a /proc link to a file, which names no directory to replace it in") \
    ERROR(ERROR_PROFILE_FIFO, 0x20E40013, "it is a FIFO, not a regular file") \
    ERROR(ERROR_PROFILE_SOCKET, 0x20E40014, "it is a socket, not a regular file") \
    ERROR(ERROR_PROFILE_DEVICE, 0x20E40015, "it is a device, not a regular file") \
    ERROR(ERROR_PROFILE_PSEUDO_FILE, 0x20E40016, "it is a file of /proc or /sys, not a regular file on a disk") \
    ERROR(ERROR_PROFILE_UTF16, 0x20E40017, "the file is UTF-16, which this build does not edit") \
    ERROR(ERROR_PROFILE_ATTRIBUTES_NOT_KEPT, 0x20E40018, "its ACL and extended attributes cannot be kept") \
    ERROR(ERROR_PROFILE_FLAGS_NOT_KEPT, 0x20E40019, "its inode flags and project ID cannot be kept")
#endif
#define PROFILE_ERROR_CODE(Name, Code, Text) static const DWORD Name = Code;
PROFILE_ERRORS_OF_EVERY_SYSTEM(PROFILE_ERROR_CODE)
PROFILE_ERRORS_OF_THIS_SYSTEM(PROFILE_ERROR_CODE)
#undef PROFILE_ERROR_CODE

// The text of one of this program's own errors; NULL for any other code.
static inline const char *OwnErrorText(DWORD Error)
{
#define PROFILE_ERROR_CASE(Name, Code, Text) \
    case Code:                               \
        return Text;
    switch (Error) {
        PROFILE_ERRORS_OF_EVERY_SYSTEM(PROFILE_ERROR_CASE)
        PROFILE_ERRORS_OF_THIS_SYSTEM(PROFILE_ERROR_CASE)
    default:
        return NULL;
    }
#undef PROFILE_ERROR_CASE
}

// Names are compared ignoring the case of ASCII letters only, whatever the
// locale.
static inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// Whether each argument after the program's name reached `argv` exactly.
// Windows hands a program its command line in Unicode, and the C runtime
// turns what the ANSI code page lacks into look-alikes (an L with a stroke
// into an L, a fullwidth solidus into "/"), which name other files; POSIX
// passes bytes as they are.
BOOL ArgumentsInCodePage(int argc, char **argv);

// Describes the error of the last failed platform operation in `buffer`.
void LastErrorMessage(LPSTR buffer, DWORD size);
// How long an update waits for another program (another run among them) to
// let go of the file before it gives up, failing with ERROR_PROFILE_LOCKED.
static const DWORD LOCK_WAIT_MS = 5000;

// A file's modification time tells a change from the version read only once
// the file system's clock has moved past it: a file changed less than this
// long before it was read (2 seconds is FAT's granularity, 1 second ext2's
// and many network file systems'), or later, is compared by content before
// it is replaced, as git compares a "racily clean" entry. The moment of the
// read is taken by this machine's clock and by the file system's (as the
// time of the file the update creates tells it, less the time since the
// read), whichever is earlier, so that a file server's clock running ahead or
// behind does not hide a change. All in milliseconds.
static const long long RACY_WINDOW_MS = 3000;
static inline BOOL RacilyRead(long long Modified, long long ReadAt, long long FileSystemReadAt)
{
    long long Earliest = ReadAt < FileSystemReadAt ? ReadAt : FileSystemReadAt;
    return Modified + RACY_WINDOW_MS > Earliest;
}

#endif
