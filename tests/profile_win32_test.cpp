// The Windows platform layer over the real Win32 functions (run under Wine):
// which file the profile functions reach, the draft that an update writes,
// and drafts whose writes the Win32 functions accepted but that never reached
// the disk whole.
#include <gtest/gtest.h>
#include <string.h>
#include <windows.h>

#include "mapi/installed_service_file.h"
#include "platform/profile.h"
#include "test_support.h"

namespace {

const char kBefore[] = "[Services]\r\nMSFAX XP=Microsoft Fax\r\n[Other]\r\nk=v\r\n";

std::string CurrentDirectory()
{
    char buffer[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof buffer, buffer);
    return std::string(buffer, length);
}

class Win32Profile : public ProfileFixture {
protected:
    std::string previousDirectory = CurrentDirectory();

    void SetUp() override { WriteBytes(file, kBefore); }
    void TearDown() override
    {
        if (draft[0] != '\0')
            AbandonProfileUpdate(draft);
        SetCurrentDirectoryA(previousDirectory.c_str());
    }
};

// A name is the full path that it makes from the current directory: a bare
// or drive-relative one too, which the Win32 functions would look for in the
// Windows directory.
TEST_F(Win32Profile, NameIsTheFullPathFromTheCurrentDirectory)
{
    ASSERT_TRUE(SetCurrentDirectoryA(dir.Path().string().c_str()));
    EXPECT_EQ(Get("Services", "MSFAX XP", "mapisvc.inf"), "");  // the fault being mended
    std::string driveRelative = CurrentDirectory().substr(0, 2) + "mapisvc.inf";  // e.g. "C:mapisvc.inf"
    char resolved[MAX_PATH], full[MAX_PATH];
    const std::pair<std::string, bool> names[] = {{"mapisvc.inf", true},   {driveRelative, true},
                                                  {"./mapisvc.inf", true}, {"sub\\mapisvc.inf", false},
                                                  {"..\\x.inf", false},    {"C:\\x.inf", false}};
    for (const auto &[name, isTheFile] : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(LocateProfile(name.c_str(), resolved, sizeof resolved));
        ASSERT_NE(GetFullPathNameA(name.c_str(), sizeof full, full, NULL), 0u);
        EXPECT_STREQ(resolved, full);
        if (isTheFile) {
            EXPECT_EQ(Get("Services", "MSFAX XP", resolved), "Microsoft Fax");
        }
    }
    EXPECT_FALSE(LocateProfile(("C:\\" + std::string(MAX_PATH, 'a')).c_str(), resolved, sizeof resolved));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(Win32Profile, WritesGoToADraftBesideTheFileUntilTheCommit)
{
    ASSERT_TRUE(Begin());
    std::string name = fs::path(draft).filename().string();
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{name, "mapisvc.inf"}));
    EXPECT_EQ(name.substr(0, 3), "emg");
    EXPECT_EQ(ReadBytes(draft), kBefore);
    ASSERT_TRUE(WritePrivateProfileStringA("Services", "MSEMS", "Microsoft Exchange Server", draft));
    EXPECT_EQ(ReadBytes(file), kBefore);
    EXPECT_TRUE(CommitProfileUpdate(draft));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
    EXPECT_EQ(Get("Services", "MSEMS", path), "Microsoft Exchange Server");
}

// What the draft on disk may hold instead of the writes: each is refused,
// for its true reason, and the file and its directory stay as they were.
TEST_F(Win32Profile, CommitRefusesADraftThatLostWritesOrLinesOfTheOriginal)
{
    const std::string services = "[Services]\r\nMSFAX XP=Microsoft Fax\r\nMSEMS=Microsoft Exchange Server\r\n";
    const std::pair<std::string, DWORD> lost[] = {
        {kBefore, ERROR_PROFILE_COPY_INCOMPLETE},  // the write never reached the disk
        // the write is there, but the file was cut after it, or in a line
        {services, ERROR_PROFILE_COPY_INCOMPLETE},
        {services + "[Other]\r\n", ERROR_PROFILE_COPY_INCOMPLETE},
        {services + "[Other]\r\nk=", ERROR_PROFILE_COPY_INCOMPLETE},
        // sections out of their order, a line changed: no full disk does that
        {"[Other]\r\nk=v\r\n" + services, ERROR_PROFILE_COPY_DIFFERS},
        {services + "[Other]\r\nk=w\r\n", ERROR_PROFILE_COPY_DIFFERS},
    };
    for (const auto &[bytes, error] : lost) {
        SCOPED_TRACE(bytes);
        ASSERT_TRUE(Begin());
        Put("Services", "MSEMS", "Microsoft Exchange Server");
        WriteBytes(draft, bytes);
        EXPECT_FALSE(CommitProfileUpdate(draft));
        EXPECT_EQ(GetLastError(), error);
        AbandonProfileUpdate(draft);
        draft[0] = '\0';
        EXPECT_EQ(ReadBytes(file), kBefore);
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
    }
}

TEST_F(Win32Profile, CommitAcceptsWhatTheProfileFunctionsTidy)
{
    // Wine's writer drops blank lines and headers without a name, trims
    // names and values; a value written may be shorter than the one it replaces.
    const char before[] = "pre=1\r\n[Other]\r\n  k  =  v  \r\n\r\n[]\r\njoined=1\r\n"
                          "[Default Services]\r\nMSEMS=a value longer than the one written\r\n";
    WriteBytes(file, before);
    ASSERT_TRUE(Begin());
    ASSERT_TRUE(WritePrivateProfileStringA("Default Services", "MSEMS", "Microsoft Exchange Server", draft));
    ASSERT_TRUE(WritePrivateProfileStringA("Other", "quoted", "\"a value\"", draft));
    ASSERT_TRUE(WritePrivateProfileStringA("Other", "spaced", "  b  ", draft));
    ASSERT_TRUE(WritePrivateProfileStringA("Other", "single", " 'c' ", draft));
    EXPECT_TRUE(CommitProfileUpdate(draft));
    EXPECT_EQ(Get("Other", "quoted", path), "a value");
    EXPECT_EQ(Get("Other", "single", path), "c");
    EXPECT_EQ(Get("Other", "joined", path), "1");
}

TEST_F(Win32Profile, HiddenAndSystemFilesKeepTheirAttributes)
{
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), kept));
    ASSERT_TRUE(Begin());
    ASSERT_TRUE(WritePrivateProfileStringA("Services", "MSEMS", "Microsoft Exchange Server", draft));
    AbandonProfileUpdate(draft);
    EXPECT_EQ(ReadBytes(file), kBefore);
    EXPECT_EQ(GetFileAttributesA(path.c_str()) & kept, kept);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});

    ASSERT_TRUE(Begin());
    ASSERT_TRUE(WritePrivateProfileStringA("Services", "MSEMS", "Microsoft Exchange Server", draft));
    EXPECT_TRUE(CommitProfileUpdate(draft));
    EXPECT_EQ(GetFileAttributesA(path.c_str()) & kept, kept);
    EXPECT_EQ(Get("Services", "MSEMS", path), "Microsoft Exchange Server");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
}

// The MAPI lookup on a Windows that does not know LOAD_LIBRARY_SEARCH_SYSTEM32
// (Wine knows it, so the program never takes its fallback here): a stand-in
// for LoadLibraryExA refuses the flag, as such a Windows does, and loads the
// stub library under a name that Wine has no library of its own for. This
// test program's calls reach it through its import table.
HMODULE(WINAPI *SystemLoadLibraryExA)(LPCSTR, HANDLE, DWORD);
std::vector<std::string> loadedFiles;

HMODULE WINAPI LoadLibraryExWithoutSearchFlags(LPCSTR name, HANDLE file, DWORD flags)
{
    if (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    std::string renamed = name;
    for (const auto &[own, stub] : {std::pair{"mapistub.dll", "emgstub.dll"}, std::pair{"mapi32.dll", "emgmapi.dll"}}) {
        size_t at = renamed.rfind(own);
        if (at != std::string::npos && at + strlen(own) == renamed.size())
            renamed.replace(at, strlen(own), stub);
    }
    HMODULE library = SystemLoadLibraryExA(renamed.c_str(), file, flags);
    char loaded[MAX_PATH];
    if (library != NULL && GetModuleFileNameA(library, loaded, sizeof loaded) != 0)
        loadedFiles.push_back(loaded);
    return library;
}

// Points this program's imports of `function` at `replacement`; returns
// what they pointed at.
void *ReplaceImport(void *function, void *replacement)
{
    BYTE *self = (BYTE *)GetModuleHandleA(NULL);
    IMAGE_NT_HEADERS *headers = (IMAGE_NT_HEADERS *)(self + ((IMAGE_DOS_HEADER *)self)->e_lfanew);
    DWORD imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    for (IMAGE_IMPORT_DESCRIPTOR *library = (IMAGE_IMPORT_DESCRIPTOR *)(self + imports); library->Name != 0; library++) {
        for (IMAGE_THUNK_DATA *slot = (IMAGE_THUNK_DATA *)(self + library->FirstThunk); slot->u1.Function != 0; slot++) {
            if ((void *)slot->u1.Function != function)
                continue;
            DWORD protection;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &protection);
            slot->u1.Function = (ULONG_PTR)replacement;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
        }
    }
    return function;
}

TEST(Win32SystemLibrary, FallbackLoadsTheSystemDirectorysCopyOnly)
{
    char self[MAX_PATH], system[MAX_PATH];
    ASSERT_NE(GetModuleFileNameA(NULL, self, sizeof self), 0u);
    ASSERT_NE(GetSystemDirectoryA(system, sizeof system), 0u);
    fs::path stub = WindowsPath(EMSGRAFT_STUB_DIR "/mapistub/mapistub.dll");
    fs::path beside = fs::path(self).parent_path() / "emgstub.dll", inSystem = fs::path(system) / "emgstub.dll";
    void *loadLibrary = (void *)GetProcAddress(GetModuleHandleA("kernel32.dll"), "LoadLibraryExA");
    SystemLoadLibraryExA = (HMODULE(WINAPI *)(LPCSTR, HANDLE, DWORD))ReplaceImport(
        loadLibrary, (void *)LoadLibraryExWithoutSearchFlags);
    char path[MAX_PATH] = "C:\\default\\mapisvc.inf";
    fs::copy_file(stub, beside, fs::copy_options::overwrite_existing);
    FindInstalledServiceFile(path);
    std::vector<std::string> besideOnly = loadedFiles;
    fs::copy_file(stub, inSystem, fs::copy_options::overwrite_existing);
    FindInstalledServiceFile(path);
    ReplaceImport((void *)LoadLibraryExWithoutSearchFlags, loadLibrary);
    fs::remove(beside);
    fs::remove(inSystem);
    EXPECT_TRUE(besideOnly.empty()) << besideOnly[0];
    ASSERT_EQ(loadedFiles.size(), 1u);
    EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, loadedFiles[0].c_str(), -1, inSystem.string().c_str(),
                             -1),
              CSTR_EQUAL)
        << loadedFiles[0];
    EXPECT_STREQ(path, "C:\\default\\mapisvc.inf");  // the stub gives no answer
}

TEST(Win32LastError, GivesTheSystemsTextOnOneLine)
{
    char message[256];
    SetLastError(ERROR_ACCESS_DENIED);
    LastErrorMessage(message, sizeof message);
    std::string text = message;
    EXPECT_NE(text.find("ccess"), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;

    SetLastError(0x20000001);  // an application's own code: no system text
    LastErrorMessage(message, sizeof message);
    EXPECT_STREQ(message, "error 536870913");

    SetLastError(ERROR_PROFILE_CHANGED_SINCE_READ);
    LastErrorMessage(message, sizeof message);
    EXPECT_STREQ(message, "the file was changed or replaced during the update");

    SetLastError(0);  // a failed call that set no code
    LastErrorMessage(message, sizeof message);
    EXPECT_STREQ(message, "the write was refused");

    LastErrorMessage(message, 6);
    EXPECT_STREQ(message, "the w");
}

}  // namespace
