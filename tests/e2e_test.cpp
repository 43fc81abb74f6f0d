// The built program, run as a process on real files: every message, exit
// status and effect on the service file.
//
// EMSGRAFT_PROGRAM names the program under test. With EMSGRAFT_WINE set to a
// wine binary, the program is a Windows executable run under Wine, and paths
// are handed to it in Windows form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "test_support.h"

namespace {

const char *const kAdded = "Microsoft Exchange Server";
const char kUsage[] = "usage: emsgraft [<path>\\mapisvc.inf]\n";
const char kInvalid[] = "Invalid MAPI service file. Please specify an INF file name.\n";

using Entry = std::tuple<std::string, std::string, std::string>;

// Every section, key and value of a well-formed file, in file order.
std::vector<Entry> EntriesOf(const std::string &bytes)
{
    std::vector<Entry> entries;
    std::string section, line;
    std::istringstream in(bytes);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > 1 && line.front() == '[' && line.back() == ']')
            section = line.substr(1, line.size() - 2);
        else if (line.find('=') != std::string::npos && line.front() != ';')
            entries.emplace_back(section, line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
    }
    return entries;
}

// An empty file as the update must leave it, written by hand from the
// service's definition: every section, key and value in their order.
const std::string kEmptyFileUpdated = ReadBytes(EMSGRAFT_EMPTY_FILE_UPDATED);

// The entries of a section that have a name: lines with an empty one (or
// one starting with a NUL byte) do not count as keys.
std::vector<Entry> NamedIn(const std::vector<Entry> &entries, const std::string &section)
{
    std::vector<Entry> named;
    for (const Entry &entry : entries)
        if (std::get<0>(entry) == section && !std::get<1>(entry).empty() && std::get<1>(entry)[0] != '\0')
            named.push_back(entry);
    return named;
}

std::vector<Entry> DefinitionOf(const std::string &section) { return NamedIn(EntriesOf(kEmptyFileUpdated), section); }

class CommandLine : public ServiceFileTest {
protected:
    void ExpectUntouched() { EXPECT_EQ(ReadBytes(file), kRealistic); }
};

// "/" marks an option on Windows alone; on Linux it starts an absolute path.
TEST_F(CommandLine, SlashIsAnOptionMarkerOnlyOnWindows)
{
    RunResult help = RunTool({"/?"});
    EXPECT_EQ(help.exitStatus, 1);
    RunResult absolute = RunTool({UnderWine() ? "/" + file.string() : file.string()});
    if (UnderWine()) {
        EXPECT_EQ(help.output, kUsage);
        EXPECT_EQ(absolute.output, kUsage);
        EXPECT_EQ(absolute.exitStatus, 1);
        ExpectUntouched();
    } else {
        EXPECT_EQ(help.output, kInvalid);
        ExpectAdded(absolute, Shown(file));
    }
}

// A name that reaches exactly `length` characters in the form the program sees.
fs::path PathOfShownLength(const fs::path &dir, size_t length, const std::string &ending)
{
    size_t used = Shown(dir / "").size() + ending.size();
    return dir / (std::string(length - used, 'a') + ending);
}

// What the program answers to each command line: its usage for more than one
// argument or an option; a refusal for a name that does not end in ".inf",
// in any case, or that is longer than 259 characters (never cut to a name
// that exists); a missing file is reported, not made.
TEST_F(CommandLine, EachCommandLineIsAnswered)
{
    fs::path longest = PathOfShownLength(dir.Path(), 259, ".inf"), prefix = PathOfShownLength(dir.Path(), 259, "");
    std::string tooLong = Shown(prefix) + std::string(37, 'b') + ".inf";
    ASSERT_EQ(Shown(longest).size(), 259u);
    ASSERT_EQ(tooLong.size(), 300u);
    for (const fs::path &empty : {dir / "MAPISVC.INF", dir / "Other.Inf", dir / ".inf", longest, prefix})
        WriteBytes(empty, "");
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string output;
    } rows[] = {
        {"more than one argument", {Shown(file), Shown(file)}, kUsage},
        {"an option", {"-x"}, kUsage},
        {"a dash alone", {"-"}, kUsage},
        {"a dash before a name", {"-mapisvc.inf"}, kUsage},
        {"a long option", {"--help"}, kUsage},
        {"another extension after it", {Shown(dir / "mapisvc.inf.bak")}, kInvalid},
        {"no extension", {Shown(dir / "mapisvc")}, kInvalid},
        {"the extension of a folder", {Shown(dir / "Data.inf" / "mapisvc")}, kInvalid},
        {"a longer extension", {Shown(dir / "mapisvc.infx")}, kInvalid},
        {"an empty name", {""}, kInvalid},
        {"the extension in capitals", {Shown(dir / "MAPISVC.INF")}, Added(Shown(dir / "MAPISVC.INF"))},
        {"the extension in mixed case", {Shown(dir / "Other.Inf")}, Added(Shown(dir / "Other.Inf"))},
        {"the extension alone", {Shown(dir / ".inf")}, Added(Shown(dir / ".inf"))},
        {"a missing file", {Shown(dir / "absent.inf")}, NotFound(Shown(dir / "absent.inf"))},
        {"the longest name", {Shown(longest)}, Added(Shown(longest))},
        // Its first 259 characters name a file that exists.
        {"a longer name", {tooLong}, "MAPI service file name is too long. Please specify at most 259 characters.\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        RunResult run = RunTool(row.args);
        EXPECT_EQ(run.output, row.output);
        EXPECT_EQ(run.exitStatus, run.output.find("...Done\n") != std::string::npos ? 0 : 1);
    }
    ExpectUntouched();
    EXPECT_FALSE(fs::exists(dir / "absent.inf"));
    EXPECT_EQ(ReadBytes(prefix), "");
}

// The update, the same on both systems; where one system lacks a thing, or
// says a thing in its own words, the case holds both.
class Update : public ServiceFileTest {
protected:
    RunResult Patch(const std::string &before)
    {
        WriteBytes(file, before);
        return RunOn(file);
    }
    std::vector<Entry> Result() { return EntriesOf(ReadBytes(file)); }
};

TEST_F(Update, EmptyFileReceivesTheWholeDefinitionInOrder)
{
    RunResult run = Patch("");
    ExpectAdded(run, Shown(file));
    EXPECT_EQ(Result(), EntriesOf(kEmptyFileUpdated));
    if (!UnderWine()) {
        EXPECT_EQ(ReadBytes(file), kEmptyFileUpdated);
    }
}

// A file that registers the service already, in any spelling, or through
// an update, is left as it is.
TEST_F(Update, RegisteredFileIsLeftAlone)
{
    Patch("[Services]\r\nMSFAX XP=Microsoft Fax\r\n");
    std::string mine = "; mine\n[Services]\nmsems = \"Something else\"\n[EMS_DSA]\n";
    for (const std::string &before : {mine, ReadBytes(file)}) {
        RunResult run = Patch(before);
        EXPECT_EQ(run.output, Exists(Shown(file)));
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(ReadBytes(file), before);
    }
}

// Each section of the service that holds no key is filled: its lines
// without "=", with an empty name or commented out stay, and the line holding
// only one of our names gets its value in place. A section that holds any
// key, wherever it stands, is kept as it is; an empty registration counts as
// none. Beyond 16 MiB of lines that are no keys (on Linux: the Windows
// profile functions would take minutes to list them) the run fails, saying so.
TEST_F(Update, SectionsWithoutKeysAreFilledAndOthersKept)
{
    std::string noEquals = "[MSEMS]\r\n", emptyNames = "[EMS_DSA]\r\n";
    for (int i = 0; i < 60; i++)
        noEquals += "a line without equals " + std::to_string(i) + "\r\n";
    for (int i = 0; i < 120; i++)
        emptyNames += "=value " + std::to_string(i) + "\r\n";
    const struct {
        const char *what;
        std::string before;
        std::vector<Entry> otherwise;  // the keys of the sections that the update leaves otherwise than defined
    } rows[] = {
        {"an empty registration counts as absent and is replaced", "[Services]\r\nMSEMS=\r\n", {}},
        {"the value in Default Services is replaced", "[Default Services]\r\nMSEMS=Other\r\nMSFAX XP=Microsoft Fax\r\n",
         {{"Default Services", "MSEMS", kAdded}, {"Default Services", "MSFAX XP", "Microsoft Fax"}}},
        {"a section with any key is kept as it is", "[EMS_DSA]\r\nPR_DISPLAY_NAME=Mine\r\n[MSEMS]\r\nOwn=1\r\n",
         {{"EMS_DSA", "PR_DISPLAY_NAME", "Mine"}, {"MSEMS", "Own", "1"}}},
        {"a section whose keys follow an empty name is kept",
         Literal("[MSEMS]\r\n=stray\r\nPR_SERVICE_DLL_NAME=custom.dll\r\nPR_DISPLAY_NAME=My Custom Exchange\r\n"
                 "[EMS_DSA]\r\n\0name=x\r\nPR_DISPLAY_NAME=Mine\r\n"),
         {{"MSEMS", "PR_SERVICE_DLL_NAME", "custom.dll"},
          {"MSEMS", "PR_DISPLAY_NAME", "My Custom Exchange"},
          {"EMS_DSA", "PR_DISPLAY_NAME", "Mine"}}},
        {"a section of comments, names and empty names is filled",
         "[EMS_DSA]\r\n=x\r\nPR_DISPLAY_NAME\r\n; PR_PROVIDER_DISPLAY=c\r\n", {}},
        {"a section of many lines without equals is filled", noEquals, {}},
        {"a section of many empty names is filled", emptyNames, {}},
        {"an empty section is filled", "[MSEMS]\r\n; nothing yet\r\n\r\n[EMS_DSA]\r\n", {}},
    };
    std::vector<std::string> sections;
    for (const Entry &entry : EntriesOf(kEmptyFileUpdated))
        if (sections.empty() || sections.back() != std::get<0>(entry))
            sections.push_back(std::get<0>(entry));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        RunResult run = Patch(row.before);
        ExpectAdded(run, Shown(file));
        std::vector<Entry> result = Result();
        for (const std::string &section : sections) {
            std::vector<Entry> otherwise = NamedIn(row.otherwise, section);
            EXPECT_EQ(NamedIn(result, section), otherwise.empty() ? DefinitionOf(section) : otherwise) << section;
        }
    }
    if (!UnderWine()) {
        std::string lines = "[MSEMS]\n";
        while (lines.size() <= (16u << 20) + 64)
            lines += "a\n";
        RunResult run = Patch(lines);
        EXPECT_EQ(run.output, FailedUpdate(Shown(file)) +
                                  "one of the service's sections lists more than 16 MiB of lines that are not keys\n");
        EXPECT_EQ(ReadBytes(file), lines);
    }
}

// Runs started together on one file take turns: one adds the service, the
// others then find it.
TEST_F(Update, RunsAtTheSameTimeTakeTurns)
{
    for (int round = 0; round < 10; round++) {
        WriteBytes(file, kRealistic);
        std::vector<RunResult> runs(5);
        std::vector<std::thread> threads;
        for (RunResult &run : runs)
            threads.emplace_back([&] { run = RunOn(file); });
        for (std::thread &thread : threads)
            thread.join();
        int added = 0;
        for (const RunResult &run : runs) {
            added += run.output == Added(Shown(file));
            EXPECT_TRUE(run.output == Added(Shown(file)) || run.output == Exists(Shown(file)) ||
                        run.output == Announcement(Shown(file)) + "\n" + Exists(Shown(file)))
                << run.output;
        }
        EXPECT_EQ(added, 1) << "round " << round;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
    }
}

// A link stays a link, on both systems: the file it leads to is updated.
TEST_F(Update, SymbolicLinkStaysAndItsTargetIsUpdated)
{
    fs::path link = dir / "link.inf";
    fs::create_symlink("mapisvc.inf", link);
    RunResult run = RunOn(link);
    ExpectAdded(run, Shown(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(ReadBytes(file).find("[EMSDelegate]"), std::string::npos);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"link.inf", "mapisvc.inf"}));
}

TEST_F(Update, DirectoryNamedLikeAServiceFileIsNotUpdated)
{
    fs::create_directory(dir / "x.inf");
    RunResult run = RunOn(dir / "x.inf");
    EXPECT_EQ(run.output.rfind(FailedUpdate(Shown(dir / "x.inf")), 0), 0u) << run.output;
    EXPECT_EQ(run.output.find("Done"), std::string::npos);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(fs::is_directory(dir / "x.inf"));
    EXPECT_TRUE(fs::is_empty(dir / "x.inf"));
}

// Without an argument, and with no answer from MAPI (Linux: no stub library
// within the loader's reach; Wine: its own mapi32, which knows no MAPI), the
// file in the system directory is updated: on Linux the one this build is
// configured with, which the tests' own build of the program has elsewhere.
TEST_F(Update, WithoutArgumentUsesTheSystemDirectory)
{
    const fs::path onDisk = SystemServiceFileOnDisk(), program = UnderWine() ? ProgramUnderTest() : kTestSystemProgram;
    const std::string noLibrary = UnderWine() ? "" : "Unable to load MAPI DLLs\n";
    // On Linux the whole directory, which is the tests' own.
    fs::remove_all(UnderWine() ? onDisk : onDisk.parent_path());
    RunResult missing = RunTool(program, {});
    EXPECT_EQ(missing.output, noLibrary + NotFound(SystemServiceFile()));
    EXPECT_EQ(missing.exitStatus, 1);

    fs::create_directories(onDisk.parent_path());
    WriteBytes(onDisk, kRealistic);
    RunResult run = RunTool(program, {});
    std::string after = ReadBytes(onDisk);
    fs::remove(onDisk);
    EXPECT_EQ(run.output, noLibrary + Added(SystemServiceFile()));
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(after.find("[EMSDelegate]"), std::string::npos);
}

// A file that registers the service already is only read: a run that may not
// write it finds the service all the same. Root, who runs these tests and
// Wine, may not write an immutable file; on Linux, nobody may not write a
// read-only one.
TEST_F(Update, RegisteredFileNeedsNoWriteAccess)
{
    WriteBytes(file, "[Services]\r\nMSEMS=Microsoft Exchange Server\r\n");
    for (bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody ? "read-only, run as nobody" : "immutable");
        RunResult run;
        if (asNobody) {
            if (UnderWine() || geteuid() != 0)
                continue;  // Linux's users, and root to become one
            fs::permissions(dir.Path(), kReachable);
            fs::permissions(file, fs::perms::owner_read | fs::perms::others_read);
            run = RunAsNobody();
        } else {
            InodeFlag immutable(file, FS_IMMUTABLE_FL);
            if (!immutable.IsSet())
                GTEST_SKIP() << "cannot make a file immutable here";
            run = RunOn(file);
        }
        EXPECT_EQ(run.output, Exists(Shown(file)));
        EXPECT_EQ(run.exitStatus, 1);
    }
}

// What refuses the rename, or the removal of the new file after a failure,
// fails the update before anything is written: an immutable or append-only
// file, an immutable directory, and on Linux an append-only one (Windows has
// no such directory; Wine, unable to remove its copy there, leaves it).
// Each system says so in its own words.
TEST_F(Update, FileOrDirectoryThatRefusesWritesFailsBeforeAnyWrite)
{
    const std::string refused = UnderWine() ? "Access denied." : "Operation not permitted";
    for (const auto &[path, flag] : {std::pair{file, FS_IMMUTABLE_FL}, std::pair{file, FS_APPEND_FL},
                                     std::pair{dir.Path(), FS_IMMUTABLE_FL}, std::pair{dir.Path(), FS_APPEND_FL}}) {
        if (UnderWine() && path == dir.Path() && flag == FS_APPEND_FL)
            continue;
        SCOPED_TRACE(path.string() + (flag == FS_APPEND_FL ? " append-only" : " immutable"));
        RunResult run;
        {
            InodeFlag refusing(path, flag);
            if (!refusing.IsSet())
                GTEST_SKIP() << "the file system refuses these inode flags";
            run = RunOn(file);
        }
        ExpectFailedAndUntouched(run, refused);
    }
}

// Whether the caller ignores SIGXFSZ or not (Wine must: the signal would end
// it), a file size limit that the new file outgrows fails the update, which
// leaves the file as it was, its attributes too; one that holds it does not.
// Wine, which rewrites the whole copy on every write, ignores the failed disk
// write itself: the check of the copy finds it cut short.
TEST_F(Update, WriteThatFailsHalfwayLeavesTheFileAsItWas)
{
    SetDosAttributes(file, kHiddenSystem);
    const std::string reason =
        UnderWine() ? "the new content did not reach the disk whole (is the disk full?)" : "File too large";
    RunOptions options;
    for (bool ignored : {true, false}) {
        if (UnderWine() && !ignored)
            continue;
        options.fileSizeLimit = kRealistic.size() + 100;
        options.ignoreFileSizeSignal = ignored;
        SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ not ignored");
        ExpectFailedAndUntouched(RunOn(file, options), reason);
        EXPECT_EQ(DosAttributes(file), kHiddenSystem);
    }
    options.fileSizeLimit = 64 * 1024;
    RunResult run = RunOn(file, options);
    ExpectAdded(run, Shown(file));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
    EXPECT_EQ(DosAttributes(file) & kHiddenSystem, kHiddenSystem);
}

// At the longest name each system takes, the new file's name is cut to fit
// beside the file: on Linux a name of 255 bytes, given bare in its directory;
// on Windows a path of 259 characters, whose copy's name, emgXXXX.tmp, would
// need 6 more.
TEST_F(Update, LongestNameIsUpdated)
{
    fs::path folder = dir / (UnderWine() ? std::string(253 - Shown(dir.Path()).size() - 1, 'd') : "names");
    fs::path longest = folder / (UnderWine() ? "x.inf" : std::string(251, 'n') + ".inf");
    std::string argument = UnderWine() ? Shown(longest) : longest.filename().string();
    ASSERT_EQ(argument.size(), UnderWine() ? 259u : 255u);
    fs::create_directory(folder);
    WriteBytes(longest, kRealistic);
    RunOptions options;
    options.workingDirectory = folder;
    RunResult run = RunTool({argument}, options);
    ExpectAdded(run, argument);
    EXPECT_NE(ReadBytes(longest).find("[EMSDelegate]"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// What is no file is refused, the message naming what it is: a device, on
// Windows by its reserved name, on Linux through a link; and on Linux a FIFO,
// which is not even opened, so that a program waiting to write into it is
// not released. A file named through Windows' device namespace is the file.
TEST_F(Update, DevicesAndFifosAreRefused)
{
    fs::path fifo = dir / "pipe.inf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink("/dev/null", dir / "null.inf");
    std::atomic<bool> released = false;
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);  // blocks until a reader opens it
        released = true;
        close(fd);
    });
    const struct {
        bool windows;
        const char *name, *reason;
    } cases[] = {{true, "nul.inf", "it names a device, not a file"},
                 {true, "con.inf", "it names a device, not a file"},
                 {false, "null.inf", "it is a device, not a regular file"},
                 {false, "pipe.inf", "it is a FIFO, not a regular file"}};
    const std::vector<std::string> entries = dir.Entries();
    RunOptions options;
    options.workingDirectory = dir.Path();
    for (const auto &c : cases) {
        if (c.windows != UnderWine())
            continue;
        RunResult run = RunTool({c.name}, options);
        // Windows refuses the name before the update is announced.
        EXPECT_EQ(run.output, (c.windows ? UpdateFailure(c.name) : FailedUpdate(c.name)) + c.reason + "\n");
        EXPECT_EQ(run.exitStatus, 1);
    }
    bool releasedByTheRuns = released;
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer go
    writer.join();
    close(reader);
    EXPECT_FALSE(releasedByTheRuns);
    EXPECT_EQ(dir.Entries(), entries);
    if (UnderWine()) {
        std::string device = "\\\\.\\" + Shown(file);
        EXPECT_EQ(RunTool({device}).output, Added(device));
        EXPECT_EQ(dir.Entries(), entries);
    }
}

// The update puts a new file in the old one's place that carries what the old
// one did: its DOS attributes (hidden, system); on Linux also its owner,
// group, every mode bit, ACL and extended attributes, and, run by root on
// another user's file in a directory with a default ACL, nothing that ACL
// would give a new file.
TEST_F(Update, WhatTheFileCarriesIsKept)
{
    SetDosAttributes(file, kHiddenSystem);
    if (!UnderWine() && geteuid() == 0) {
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(file.c_str(), 06640), 0);
        ASSERT_EQ(std::system(("setfacl -m u:daemon:r,g:daemon:r '" + file.string() + "'").c_str()), 0)
            << "setfacl (package acl)";
        ASSERT_EQ(std::system(("setfacl -d -m u:daemon:rwx '" + dir.Path().string() + "'").c_str()), 0);
        ASSERT_EQ(Attributes(file).count("system.posix_acl_access"), 1u);
    }
    struct stat before, after;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    std::map<std::string, std::string> attributes = Attributes(file);

    RunResult run = RunOn(file);
    EXPECT_EQ(run.output, Added(Shown(file)));
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file, put in place in one step
    EXPECT_EQ(DosAttributes(file) & kHiddenSystem, kHiddenSystem);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
    if (!UnderWine()) {
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(Attributes(file), attributes);
    }
}

}  // namespace
