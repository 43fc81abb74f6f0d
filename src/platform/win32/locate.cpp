// Steps 1 and 2 on Windows: the file the profile functions are to reach, and
// its bytes and version as read.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "platform/profile.h"
#include "platform/win32/update.h"

PROFILE_UPDATE Update;

BOOL FailWith(DWORD Error)
{
    SetLastError(Error);
    return FALSE;
}

HANDLE OpenShared(LPCSTR Path, DWORD Access, DWORD Flags)
{
    for (int Try = 0;;) {
        HANDLE File = CreateFileA(Path, Access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, Flags, NULL);
        if (File != INVALID_HANDLE_VALUE || !RetryRefused(&Try))
            return File;
    }
}

char *ReadWhole(HANDLE File, DWORD Length)
{
    char *Bytes = (char *)malloc((size_t)Length + 1);
    if (Bytes == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    LARGE_INTEGER Start = {};
    DWORD Got = 0, Done = 0;
    BOOL Read = SetFilePointerEx(File, Start, NULL, FILE_BEGIN);
    for (; Read && Done < Length; Done += Got) {
        Read = ReadFile(File, Bytes + Done, Length - Done, &Got, NULL);
        if (Read && Got == 0)
            Read = FailWith(ERROR_HANDLE_EOF);
    }
    // One byte more: a file that grew while read is not the version noted.
    char More;
    if (Read && ReadFile(File, &More, 1, &Got, NULL) && Got != 0)
        Read = FailWith(ERROR_PROFILE_CHANGED_SINCE_READ);
    if (!Read) {
        DWORD Error = GetLastError();
        free(Bytes);
        SetLastError(Error);
        return NULL;
    }
    Bytes[Length] = '\0';
    return Bytes;
}

void VersionOf(const BY_HANDLE_FILE_INFORMATION *Info, FILE_VERSION *Version)
{
    memset(Version, 0, sizeof *Version);
    Version->Volume = Info->dwVolumeSerialNumber;
    Version->IndexHigh = Info->nFileIndexHigh;
    Version->IndexLow = Info->nFileIndexLow;
    Version->SizeHigh = Info->nFileSizeHigh;
    Version->SizeLow = Info->nFileSizeLow;
    Version->LastWrite = Info->ftLastWriteTime;
}

BOOL IsVersionRead(const BY_HANDLE_FILE_INFORMATION *Info)
{
    FILE_VERSION Version;
    VersionOf(Info, &Version);
    return Update.Bytes != NULL && memcmp(&Version, &Update.Version, sizeof Version) == 0;
}

HANDLE OpenTheVersionRead(DWORD Access)
{
    HANDLE File = OpenShared(Update.Path, Access, FILE_ATTRIBUTE_NORMAL);
    DWORD Error = GetLastError();
    if (File == INVALID_HANDLE_VALUE) {
        BOOL Gone = Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND;
        SetLastError(Gone ? ERROR_PROFILE_CHANGED_SINCE_READ : Error);
        return File;
    }
    BY_HANDLE_FILE_INFORMATION Info;
    BOOL Known = GetFileInformationByHandle(File, &Info);
    Error = GetLastError();
    if (Known && IsVersionRead(&Info))
        return File;
    CloseHandle(File);
    SetLastError(Known ? ERROR_PROFILE_CHANGED_SINCE_READ : Error);
    return INVALID_HANDLE_VALUE;
}

BOOL NameStillHolds(void)
{
    HANDLE File = OpenTheVersionRead(FILE_READ_ATTRIBUTES);
    if (File == INVALID_HANDLE_VALUE)
        return FALSE;
    CloseHandle(File);
    return TRUE;
}

// Whether Windows keeps the entries of files of this name in the registry:
// HKLM\...\IniFileMapping\<file name>, in the registry view of this program's
// own bitness, and, for a 32-bit program on 64-bit Windows, in the 64-bit
// view too, which some systems' profile functions read (Wine's do). Only a
// plainly absent key means no mapping.
static BOOL MappedToRegistry(LPCSTR Path)
{
    const char *Name = Path;
    for (const char *c = Path; *c != '\0'; c++) {
        if (*c == '\\' || *c == '/' || *c == ':')
            Name = c + 1;
    }
    char Key[MAX_PATH + 64];
    snprintf(Key, sizeof Key, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\IniFileMapping\\%s", Name);
    BOOL Wow64 = FALSE;
#ifndef _WIN64
    IsWow64Process(GetCurrentProcess(), &Wow64);
#endif
    for (REGSAM View = 0;; View = KEY_WOW64_64KEY) {
        HKEY Mapping;
        LONG Status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, Key, 0, KEY_QUERY_VALUE | View, &Mapping);
        if (Status == ERROR_SUCCESS)
            RegCloseKey(Mapping);
        if (Status != ERROR_FILE_NOT_FOUND)
            return TRUE;
        if (!Wow64 || View != 0)
            return FALSE;
    }
}

// The ANSI form of a name that the system gave in Unicode, exactly: FALSE
// (ERROR_PROFILE_OUTSIDE_CODE_PAGE) where a character has no exact
// counterpart in the code page, which the system's own conversion would turn
// into a look-alike or a default character, naming another file. `Ansi`
// holds `Size` bytes, at most MAX_PATH.
static BOOL ToCodePage(LPCWSTR Wide, LPSTR Ansi, DWORD Size)
{
    UINT CodePage = GetACP();
    // UTF-8 and UTF-7 take no flags; the way back below finds what they lose.
    DWORD Flags = CodePage == CP_UTF8 || CodePage == CP_UTF7 ? 0 : WC_NO_BEST_FIT_CHARS;
    if (WideCharToMultiByte(CodePage, Flags, Wide, -1, Ansi, (int)Size, NULL, NULL) == 0)
        return FailWith(GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE : GetLastError());
    WCHAR Back[MAX_PATH];
    if (MultiByteToWideChar(CodePage, 0, Ansi, -1, Back, MAX_PATH) == 0 || wcscmp(Back, Wide) != 0)
        return FailWith(ERROR_PROFILE_OUTSIDE_CODE_PAGE);
    return TRUE;
}

// The C runtime's own Unicode arguments (msvcrt's), as it hands them to a
// program whose entry is wmain.
extern "C" int __cdecl __wgetmainargs(int *Count, WCHAR ***Arguments, WCHAR ***Environment, int Expand,
                                      int *StartInfo);

BOOL ArgumentsInCodePage(int argc, char **argv)
{
    int Count = 0, NewMode = 0;
    WCHAR **Wide = NULL, **Environment = NULL;
    if (__wgetmainargs(&Count, &Wide, &Environment, 0, &NewMode) < 0 || Count != argc)
        return FALSE;
    // Each ANSI argument must turn back into the argument given; a
    // look-alike does not.
    for (int i = 1; i < argc; i++) {
        int Length = MultiByteToWideChar(CP_ACP, 0, argv[i], -1, NULL, 0);
        WCHAR *Back = Length > 0 ? (WCHAR *)malloc((size_t)Length * sizeof(WCHAR)) : NULL;
        BOOL Same = Back != NULL && MultiByteToWideChar(CP_ACP, 0, argv[i], -1, Back, Length) == Length &&
                    wcscmp(Back, Wide[i]) == 0;
        free(Back);
        if (!Same)
            return FALSE;
    }
    return TRUE;
}

// "\\?\C:\dir\name" and "\\.\C:\dir\name" as the plain "C:\dir\name", and
// "\\?\UNC\server\share\name" as "\\server\share\name": the same file, by
// the name that the profile functions are given and the copy's directory is
// taken from. Another name in the device namespace is a device's ("\\.\nul").
static BOOL PlainFullPath(LPWSTR Full, LPSTR Plain)
{
    BOOL Namespace = wcsncmp(Full, L"\\\\?\\", 4) == 0 || wcsncmp(Full, L"\\\\.\\", 4) == 0;
    LPWSTR Path = Full;
    if (Namespace && _wcsnicmp(Full + 4, L"UNC\\", 4) == 0) {
        Path = Full + 6;
        Path[0] = L'\\';
    } else if (Namespace && iswalpha(Full[4]) && Full[5] == L':' && Full[6] == L'\\') {
        Path = Full + 4;
    } else if (Namespace) {
        return FailWith(ERROR_PROFILE_NOT_A_FILE);
    }
    // Without the prefix the name must still be read as it stands: not as a
    // device's ("C:\dir\con.inf" on some Windows), nor with trailing dots or
    // blanks dropped.
    WCHAR Again[MAX_PATH];
    DWORD Length = GetFullPathNameW(Path, MAX_PATH, Again, NULL);
    if (Length == 0)
        return FALSE;
    if (Length >= MAX_PATH)
        return FailWith(ERROR_FILENAME_EXCED_RANGE);
    if (wcscmp(Again, Path) != 0)
        return FailWith(wcsncmp(Again, L"\\\\.\\", 4) == 0 ? ERROR_PROFILE_NOT_A_FILE : ERROR_INVALID_NAME);
    return ToCodePage(Path, Plain, MAX_PATH);
}

// Opens `Path` to tell which file it names; INVALID_HANDLE_VALUE when it
// cannot.
static HANDLE OpenToIdentify(LPCSTR Path, BY_HANDLE_FILE_INFORMATION *Info)
{
    HANDLE File = CreateFileA(Path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (File != INVALID_HANDLE_VALUE && !GetFileInformationByHandle(File, Info)) {
        DWORD Error = GetLastError();
        CloseHandle(File);
        SetLastError(Error);
        return INVALID_HANDLE_VALUE;
    }
    return File;
}

typedef DWORD(WINAPI *GETFINALPATHNAMEBYHANDLEW)(HANDLE, LPWSTR, DWORD, DWORD);

static BOOL SameFile(const BY_HANDLE_FILE_INFORMATION *a, const BY_HANDLE_FILE_INFORMATION *b)
{
    return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber && a->nFileIndexHigh == b->nFileIndexHigh &&
           a->nFileIndexLow == b->nFileIndexLow;
}

// Whether the name that links led to (`Followed`, whose final path is
// `Final`) reaches the file located by the name given (`Given`) in this
// program: a 32-bit program's names are redirected ("C:\Windows\Sysnative\x"
// leads to System32's x, which its profile functions would read as
// SysWOW64's). A file that another program replaced meanwhile keeps its
// name; a redirected name does not.
static BOOL ReachesTheFileLocated(GETFINALPATHNAMEBYHANDLEW GetFinalPath, LPCSTR Given, LPCSTR Followed,
                                  LPCWSTR Final, const BY_HANDLE_FILE_INFORMATION *Located)
{
    BY_HANDLE_FILE_INFORMATION Reached;
    HANDLE File = OpenToIdentify(Followed, &Reached);
    if (File == INVALID_HANDLE_VALUE) {
        DWORD Error = GetLastError();
        if (Error != ERROR_FILE_NOT_FOUND && Error != ERROR_PATH_NOT_FOUND)
            return FALSE;
        // Nothing by that name here: redirected, if the name given still
        // reaches the file.
        File = OpenToIdentify(Given, &Reached);
        BOOL Redirected = File != INVALID_HANDLE_VALUE && SameFile(&Reached, Located);
        if (File != INVALID_HANDLE_VALUE)
            CloseHandle(File);
        return Redirected ? FailWith(ERROR_PROFILE_REDIRECTED) : FailWith(Error);
    }
    WCHAR Again[MAX_PATH + 8];
    BOOL Reaches = SameFile(&Reached, Located) ||
                   (GetFinalPath(File, Again, MAX_PATH + 8, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) < MAX_PATH + 8 &&
                    wcscmp(Again, Final) == 0);
    CloseHandle(File);
    return Reaches || FailWith(ERROR_PROFILE_REDIRECTED);
}

// Points `Path` (MAX_PATH bytes) at the file itself where it names a
// symbolic link, or goes through one: the replace would put the new file in
// the link's place and leave its target as it was. Windows before Vista has
// no GetFinalPathNameByHandleW, and no links to files either. A file that
// cannot be opened keeps its path: the later steps say why.
static BOOL FollowLinks(LPSTR Path)
{
    GETFINALPATHNAMEBYHANDLEW GetFinalPath = (GETFINALPATHNAMEBYHANDLEW)(void (*)(void))GetProcAddress(
        GetModuleHandleA("kernel32.dll"), "GetFinalPathNameByHandleW");
    if (GetFinalPath == NULL)
        return TRUE;
    BY_HANDLE_FILE_INFORMATION Located;
    HANDLE File = OpenToIdentify(Path, &Located);
    if (File == INVALID_HANDLE_VALUE)
        return TRUE;
    WCHAR Final[MAX_PATH + 8], Plain[MAX_PATH + 8];
    DWORD Length = GetFinalPath(File, Final, MAX_PATH + 8, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    DWORD Error = GetLastError();
    CloseHandle(File);
    if (Length == 0)
        return FailWith(Error);
    if (Length >= MAX_PATH + 8)
        return FailWith(ERROR_FILENAME_EXCED_RANGE);
    char Followed[MAX_PATH];
    wcscpy(Plain, Final);
    if (!PlainFullPath(Plain, Followed) || !ReachesTheFileLocated(GetFinalPath, Path, Followed, Final, &Located))
        return FALSE;
    strcpy(Path, Followed);
    return TRUE;
}

BOOL LocateProfile(LPCSTR Path, LPSTR Resolved, DWORD Size)
{
    free(Update.Bytes);
    memset(&Update, 0, sizeof Update);
    CatchConsoleControl();
    if (!NotStopped())
        return FALSE;
    // The full path that the profile functions reach. They look for a name
    // without any directory in the Windows directory, but the existence test
    // found it in the current one (or, for "C:name.inf", in drive C's
    // current directory): that is the file meant. It is had in Unicode: the
    // current directory's name may not fit the code page.
    WCHAR Given[MAX_PATH], Full[MAX_PATH + 8];
    WCHAR *Name = NULL;
    if (MultiByteToWideChar(CP_ACP, 0, Path, -1, Given, MAX_PATH) == 0)
        return FailWith(GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE : GetLastError());
    DWORD Length = GetFullPathNameW(Given, MAX_PATH + 8, Full, &Name);
    if (Length == 0)
        return FALSE;
    if (Length >= MAX_PATH + 8)
        return FailWith(ERROR_FILENAME_EXCED_RANGE);
    // A device's name ("nul.inf", "con.inf" on most Windows) is "\\.\nul" now.
    if (!PlainFullPath(Full, Update.Path))
        return FALSE;
    if (Name == NULL)
        return FailWith(ERROR_FILENAME_EXCED_RANGE);
    // A mapped name is written as the system maps it, by the name given.
    Update.Mapped = MappedToRegistry(Update.Path);
    if (!Update.Mapped && !FollowLinks(Update.Path))
        return FALSE;
    if (strlen(Update.Path) >= Size)
        return FailWith(ERROR_FILENAME_EXCED_RANGE);
    strcpy(Resolved, Update.Path);
    return TRUE;
}

// Why a file that was read may not be read again: it was removed or
// replaced meanwhile.
static DWORD ReadAgainError(DWORD Error)
{
    BOOL Gone = Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND;
    return Gone && Update.ReadBefore ? ERROR_PROFILE_CHANGED_SINCE_READ : Error;
}

BOOL ReadProfile(LPCSTR Path)
{
    free(Update.Bytes);
    Update.Bytes = NULL;
    Update.Length = 0;
    Update.ReadError = ERROR_SUCCESS;
    if (strcmp(Path, Update.Path) != 0)
        return FailWith(Update.ReadError = ERROR_INVALID_PARAMETER);
    // A mapped name is read where Windows keeps it, by the profile functions.
    if (Update.Mapped || !NotStopped())
        return Update.Mapped || FailWith(Update.ReadError = GetLastError());
    // A directory opens too, so as to be told from a file that refuses for
    // a moment.
    HANDLE File = OpenShared(Path, GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS);
    GetSystemTimeAsFileTime(&Update.ReadAt);
    Update.ReadTick = GetTickCount();
    BY_HANDLE_FILE_INFORMATION Info;
    BOOL Read = File != INVALID_HANDLE_VALUE && GetFileInformationByHandle(File, &Info);
    // Only regular files of a disk: a device or pipe could hang the read.
    if (Read && GetFileType(File) != FILE_TYPE_DISK)
        Read = FailWith(ERROR_PROFILE_NOT_A_FILE);
    if (Read && (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        Read = FailWith(ERROR_ACCESS_DENIED);  // what opening a directory for writing says
    if (Read && (Info.nFileSizeHigh != 0 || Info.nFileSizeLow >= 0x7FFFFFFF))
        Read = FailWith(ERROR_FILE_TOO_LARGE);
    if (Read)
        Update.Bytes = ReadWhole(File, Info.nFileSizeLow);
    DWORD Error = ReadAgainError(GetLastError());
    if (File != INVALID_HANDLE_VALUE)
        CloseHandle(File);
    if (Update.Bytes == NULL)
        return FailWith(Update.ReadError = Error == ERROR_HANDLE_EOF ? ERROR_PROFILE_CHANGED_SINCE_READ : Error);
    Update.ReadBefore = TRUE;
    Update.Length = Info.nFileSizeLow;
    Update.Attributes = Info.dwFileAttributes;
    Update.Creation = Info.ftCreationTime;
    VersionOf(&Info, &Update.Version);
    return TRUE;
}
