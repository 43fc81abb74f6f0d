// The POSIX stand-ins for the Win32 functions of platform/*.h beside the
// profile's: errors and their texts, the process's set-up, the existence
// test and the library loader.
#include "platform/base.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/file_attributes.h"
#include "platform/library.h"

static DWORD LastError;

DWORD GetLastError(void) { return LastError; }

void SetLastError(DWORD Error) { LastError = Error; }

void LastErrorMessage(LPSTR Buffer, DWORD Size)
{
    if (Size == 0)
        return;
    DWORD Error = GetLastError();
    const char *Text = OwnErrorText(Error);
    // A stop: the signal's own description ("Terminated", "Interrupt", ...).
    if (Text == NULL && Error > ERROR_PROFILE_INTERRUPTED && Error < ERROR_PROFILE_INTERRUPTED + NSIG)
        Text = strsignal((int)(Error - ERROR_PROFILE_INTERRUPTED));
    if (Text == NULL)
        Text = strerror((int)Error);
    snprintf(Buffer, Size, "%s", Text);
}

void SetUpProcess(void)
{
    // A run ends with its message and its status, never by a signal: a write
    // past the file size limit fails with EFBIG instead of killing the
    // process half way through, and a closed standard output does not stop
    // an update.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Standard input, output and error that the caller closed (`>&-`) are
    // opened on /dev/null: otherwise the first files the program opens would
    // take their numbers, and its messages would be written into them.
    for (int Descriptor = 0; Descriptor <= 2; Descriptor++) {
        if (fcntl(Descriptor, F_GETFD) < 0 && errno == EBADF) {
            int Null = open("/dev/null", Descriptor == 0 ? O_RDONLY : O_WRONLY);
            if (Null >= 0 && Null != Descriptor)
                close(Null);  // a lower number was free: opened in the wrong place
        }
    }
}

void Sleep(DWORD Milliseconds)
{
    struct timespec Pause = {(time_t)(Milliseconds / 1000), (long)(Milliseconds % 1000) * 1000000};
    while (nanosleep(&Pause, &Pause) != 0 && errno == EINTR) {
    }
}

DWORD GetCurrentProcessId(void) { return (DWORD)getpid(); }

UINT GetConsoleOutputCP(void)
{
    // The locale the user set, read without setting it: nothing else in the
    // program depends on it.
    locale_t User = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
    if (User == (locale_t)0)
        return 0;
    BOOL Utf8 = strcmp(nl_langinfo_l(CODESET, User), "UTF-8") == 0;
    freelocale(User);
    return Utf8 ? CP_UTF8 : 0;
}

DWORD GetFileAttributesA(LPCSTR Path)
{
    struct stat Status;
    if (stat(Path, &Status) != 0) {
        SetLastError(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(Status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL FileNotFound(void) { return GetLastError() == ENOENT || GetLastError() == ENOTDIR; }

HMODULE LoadLibraryExA(LPCSTR Name, HANDLE File, DWORD Flags)
{
    if (File != NULL || Flags != LOAD_LIBRARY_SEARCH_SYSTEM32) {
        SetLastError(EINVAL);
        return NULL;
    }
    HMODULE Library = dlopen(Name, RTLD_NOW | RTLD_LOCAL);
    if (Library == NULL)
        SetLastError(ENOENT);
    return Library;
}

FARPROC GetProcAddress(HMODULE Library, LPCSTR Name)
{
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    return (FARPROC)dlsym(Library, Name);
}

BOOL FreeLibrary(HMODULE Library) { return dlclose(Library) == 0; }

// Arguments are bytes here, passed as given.
BOOL ArgumentsInCodePage(int, char **) { return TRUE; }
