// The Windows build under Wine, run as a process on real files: what only
// Windows has (bare and drive-relative names that the profile functions would
// look for in the Windows directory, names mapped to the registry, the ANSI
// code page, Sysnative, Ctrl+C), a run killed at any moment, other programs
// that hold or change the file, and a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <clocale>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "test_support.h"

namespace {

// Writes `bytes` as another program might: a new file renamed over the old.
void Replace(const fs::path &path, const std::string &bytes)
{
    fs::path other = path.parent_path() / "theirs.new";
    WriteBytes(other, bytes);
    fs::rename(other, path);
}

// A service file of `sections` small sections: large enough that an update
// takes a while under Wine, which rewrites the file on every write.
std::string ManySections(int sections)
{
    std::string text = kRealistic;
    for (int i = 0; i < sections; i++)
        text += "[Section " + std::to_string(i) + "]\r\nDisplayName=Example " + std::to_string(i) + "\r\nType=1\r\n";
    return text;
}

// Waits, polling, until `done` holds; false after ten seconds.
template <typename Condition>
bool WaitFor(Condition done)
{
    for (int waited = 0; waited < 10000; waited++) {
        if (done())
            return true;
        usleep(1000);
    }
    return false;
}

// What another program does beside the program for a while, run under Wine
// (hold_file.exe): holds the file without sharing its deletion, opens every
// new copy beside it at once, or takes the name that runs once took turns
// by. The test goes on once it has begun.
enum Holds { kTheFile, kEachCopy, kTheTurnsName };
class Neighbour {
public:
    Neighbour(const fs::path &target, int milliseconds, Holds holds)
        : ready_(target.parent_path().parent_path() / (target.parent_path().filename().string() + ".ready"))
    {
        std::string held = holds == kEachCopy ? WindowsPath(target.parent_path()) + "\\"
                           : holds == kTheTurnsName ? "name:" + WindowsPath(target)
                                                    : WindowsPath(target);
        const char *program = std::getenv("EMSGRAFT_HOLD_FILE");
        thread_ = std::thread([=] { RunTool(program, {WindowsPath(ready_), std::to_string(milliseconds), held}); });
        EXPECT_TRUE(WaitFor([&] { return fs::exists(ready_); })) << "hold_file did not start";
    }
    ~Neighbour()
    {
        thread_.join();
        fs::remove(ready_);
    }

private:
    fs::path ready_;
    std::thread thread_;
};

class WindowsRun : public ServiceFileTest {
protected:
    void SetUp() override
    {
        if (!UnderWine())
            GTEST_SKIP() << "Windows build only";
        ASSERT_NE(std::getenv("WINEPREFIX"), nullptr) << "the Windows build runs in the tests' own Wine prefix";
        ServiceFileTest::SetUp();
    }
    // Runs the program on the file, and once its copy is beside the file
    // does `then`, told the run's process id.
    RunResult RunAndOnceTheCopyIsMade(const std::function<void(pid_t)> &then)
    {
        auto copied = [&] {
            std::vector<std::string> entries = dir.Entries();
            return std::any_of(entries.begin(), entries.end(),
                               [](const std::string &e) { return e.rfind("emg", 0) == 0; });
        };
        std::thread other;
        RunOptions options;
        options.started = [&](pid_t pid) {
            other = std::thread([&, pid] {
                if (WaitFor(copied))
                    then(pid);
            });
        };
        RunResult run = RunOn(file, options);
        other.join();
        return run;
    }
};

// A bare or drive-relative name is the file in the working directory (of
// that drive), not one in the Windows directory, where the profile functions
// would look for it.
TEST_F(WindowsRun, RelativeNamesUpdateTheFileInTheWorkingDirectory)
{
    RunOptions options;
    options.workingDirectory = dir.Path();
    for (std::string name : {"mapisvc.inf", "Z:mapisvc.inf"}) {
        SCOPED_TRACE(name);
        fs::path wrongPlace = WineSystemDirectory().parent_path() / name;
        fs::remove(wrongPlace);  // left by an earlier run of a faulty build
        WriteBytes(file, kRealistic);
        RunResult run = RunTool({name}, options);
        ExpectAdded(run, name);
        EXPECT_NE(ReadBytes(file).find("MSEMS=Microsoft Exchange Server"), std::string::npos);
        EXPECT_FALSE(fs::exists(wrongPlace));
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
        EXPECT_EQ(RunTool({name}, options).output, Exists(name));
    }
}

// A copy left beside the file is removed by the README's advice, hidden and
// system as it may be by then.
TEST_F(WindowsRun, KilledAtAnyMomentLeavesTheOldOrTheCompleteNewFile)
{
    const std::string before = ManySections(4000);
    WriteBytes(file, before);
    SetDosAttributes(file, kHiddenSystem);
    auto start = std::chrono::steady_clock::now();
    RunResult whole = RunOn(file);
    auto duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(whole.output, Added(WindowsPath(file)));
    const std::string after = ReadBytes(file);

    const int kMoments = 20;
    int old = 0, complete = 0;
    for (int i = 1; i <= kMoments; i++) {
        RunOptions options;
        options.killAfter = duration * i / kMoments;
        SCOPED_TRACE("killed after " + std::to_string(options.killAfter->count()) + " us of " +
                     std::to_string(duration.count()));
        WriteBytes(file, before);
        SetDosAttributes(file, kHiddenSystem);
        RunOn(file, options);
        std::string left = ReadBytes(file);
        EXPECT_TRUE(left == before || left == after) << "neither: " << left.size() << " bytes";
        old += left == before;
        complete += left == after;
        std::vector<std::string> entries = dir.Entries();
        EXPECT_LE(entries.size(), 2u);

        RunResult again = RunOn(file);
        EXPECT_TRUE(again.output == Added(WindowsPath(file)) || again.output == Exists(WindowsPath(file)))
            << again.output;
        EXPECT_EQ(ReadBytes(file), after);
        EXPECT_EQ(dir.Entries(), entries);
        RunTool("cmd", {"/c", "del /a /f " + WindowsPath(dir.Path()) + "\\emg*.tmp"});
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
    }
    std::cout << "killed " << kMoments << " times: " << old << " old files, " << complete << " complete new ones\n";
}

// The name never loses its file: a program that reads it during updates
// always finds it, and a run killed right at its rename (the first entry
// renamed in the directory) leaves the old or the complete new file there.
TEST_F(WindowsRun, FileIsNeverMissing)
{
    const std::string before = ManySections(500);
    std::atomic<bool> reading = true;
    int missing = 0, opens = 0;
    std::thread reader([&] {
        for (; reading; opens++) {
            int fd = open(file.c_str(), O_RDONLY);
            missing += fd < 0;
            if (fd >= 0)
                close(fd);
        }
    });
    for (int i = 0; i < 5; i++) {
        WriteBytes(file, before);
        EXPECT_EQ(RunOn(file).exitStatus, 0);
    }
    reading = false;
    reader.join();
    EXPECT_EQ(missing, 0) << "of " << opens << " opens";
    const std::string after = ReadBytes(file);

    for (int i = 0; i < 3; i++) {
        WriteBytes(file, before);
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(inotify_add_watch(watch, dir.Path().c_str(), IN_MOVED_FROM), 0);
        std::thread killer;
        RunOptions options;
        options.started = [&](pid_t pid) {
            killer = std::thread([=] {
                char events[4096];
                if (read(watch, events, sizeof events) > 0)
                    kill(pid, SIGKILL);
            });
        };
        RunResult run = RunOn(file, options);
        close(watch);  // ends the read of a run that renamed nothing
        killer.join();
        ASSERT_TRUE(fs::exists(file)) << "killed " << i + 1 << ": " << run.output;
        std::string left = ReadBytes(file);
        EXPECT_TRUE(left == before || left == after) << "neither: " << left.size() << " bytes";
        for (const std::string &name : dir.Entries())
            if (name != "mapisvc.inf")
                fs::remove(dir / name);
    }
}

// Other programs that hold the file or its copy for a moment, as editors,
// backup agents and virus scanners do, delay the update; one that holds the
// file for longer fails it with the system's reason, leaving nothing behind.
// A name that another user takes first stops nothing.
TEST_F(WindowsRun, OtherProgramsHoldingTheFileOrItsCopy)
{
    struct Case {
        const char *what;
        int milliseconds;
        Holds holds;
        bool done;
    };
    for (const Case &c : {Case{"the file held for a moment", 500, kTheFile, true},
                          Case{"each new copy held for a moment", 3000, kEachCopy, true},
                          Case{"the file held for long", 6000, kTheFile, false},
                          Case{"the turn's old name taken", 3000, kTheTurnsName, true}}) {
        SCOPED_TRACE(c.what);
        WriteBytes(file, kRealistic);
        written = BackDate(file);
        RunResult run;
        {
            Neighbour neighbour(file, c.milliseconds, c.holds);
            run = RunOn(file);
        }
        if (c.done) {
            ExpectAdded(run, WindowsPath(file));
            EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
        } else {
            ExpectFailedAndUntouched(run);
        }
    }
}

// On a volume with room for the file and one copy of it, the profile
// functions' rewrite of the copy is cut short, and Wine does not say so:
// the check of the copy must.
TEST_F(WindowsRun, FullDiskLeavesTheFileAsItWas)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    fs::path volume = dir / "volume";
    fs::create_directory(volume);
    // A file that holds the service's sections, ending in comments, 16 bytes
    // short of a page: the lines written take one page more.
    std::string text = kRealistic + "[MSEMS]\r\nA=1\r\n[EMS_DSA]\r\nA=1\r\n[EMS_MDB_public]\r\nA=1\r\n"
                       "[EMS_MDB_private]\r\nA=1\r\n[MSEMS_MSMail_Section]\r\nA=1\r\n[EMSDelegate]\r\nA=1\r\n";
    for (int i = 0; text.size() < 60000; i++)
        text += "[Provider " + std::to_string(i) + "]\r\nPR_DISPLAY_NAME=Provider " + std::to_string(i) + "\r\n";
    const std::string tail = "; note 1\r\n; note 2\r\n; note 3\r\n; note 4\r\n; note 5\r\n";
    auto padded = [&](size_t width) {
        size_t unit = 4096 / width, target = (4096 - 16 - (width == 2 ? 2 : 0)) / width;
        return text + "; " + std::string((target + unit - (text.size() + 4 + tail.size()) % unit) % unit, '-') +
               "\r\n" + tail;
    };
    std::string ansi = padded(1), utf16 = "\xFF\xFE";
    for (char c : padded(2))
        utf16 += std::string{c, '\0'};
    for (const std::string &before : {utf16, ansi}) {
        ASSERT_EQ(before.size() % 4096, 4096u - 16);
        SCOPED_TRACE(before == ansi ? "ANSI" : "UTF-16");
        size_t pages = (before.size() + 4095) / 4096;
        if (mount("tmpfs", volume.c_str(), "tmpfs", 0, ("size=" + std::to_string(2 * pages * 4096)).c_str()) != 0)
            GTEST_SKIP() << "cannot mount a file system here: " << strerror(errno);
        fs::path full = volume / "mapisvc.inf";
        WriteBytes(full, before);
        RunResult run = RunTool({WindowsPath(full)});
        std::string left = ReadBytes(full);
        std::vector<std::string> entries;
        for (const auto &entry : fs::directory_iterator(volume))
            entries.push_back(entry.path().filename().string());
        umount2(volume.c_str(), MNT_DETACH);
        EXPECT_EQ(run.output, FailedUpdate(WindowsPath(full)) +
                                  "the new content did not reach the disk whole (is the disk full?)\n");
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(left, before);
        EXPECT_EQ(entries, std::vector<std::string>{"mapisvc.inf"});
    }
}

// Options that run Wine in `locale`, which it takes its ANSI code page from;
// none, and a line that says so, where this system lacks the locale.
std::optional<RunOptions> InLocale(const char *locale, const char *what)
{
    locale_t found = newlocale(LC_ALL_MASK, locale, (locale_t)0);
    if (found == (locale_t)0) {
        std::cout << "skipped, no locale " << locale << ": " << what << "\n";
        return std::nullopt;
    }
    freelocale(found);
    RunOptions options;
    options.environment = {std::string("LC_ALL=") + locale};
    return options;
}

// Names that the ANSI code page cannot hold exactly are refused before
// anything is read, wherever they come from: the command line (which Wine
// hands the program in Unicode, as CreateProcessW does, from a UTF-8
// locale), the working directory, a link. The look-alike that the system
// would turn them into, beside them, is never touched. Names that the code
// page holds are updated.
TEST_F(WindowsRun, NamesOutsideTheCodePageNeverReachALookAlike)
{
    const std::string refused =
        "MAPI service file name has characters that the ANSI code page cannot hold. Please specify a path without them.\n";
    const std::string outside = "its full path has characters that the ANSI code page cannot hold\n";
    struct Case {
        const char *what;
        const char *locale;
        std::string real, lookAlike;  // folders of a file each, in a scratch directory
        std::string argument;         // relative to it; "" for the file in `real`
        std::string link, target;     // a symbolic link made there first
        bool fromInside;              // run in `real`, given the file's bare name
        bool updated;
    };
    const std::string L = "\u0141ukasz";  // an L with a stroke: not in code page 1252
    const Case cases[] = {
        {"a letter that 1252 lacks", "C.UTF-8", L, "Lukasz", "", "", "", false, false},
        {"a fullwidth solidus", "C.UTF-8", "a\uFF0Fb", "a/b", "", "", "", false, false},
        {"a division slash", "C.UTF-8", "c\u2215d", "c/d", "", "", "", false, false},
        {"a yen sign, which 932 lacks", "ja_JP.UTF-8", "MAPI\u00A51033", "MAPI/1033", "", "", "", false, false},
        {"the working directory", "C.UTF-8", L, "Lukasz", "", "", "", true, false},
        {"a link to the folder", "C.UTF-8", L, "Lukasz", "mapi/mapisvc.inf", "mapi", L, false, false},
        {"a link to the file", "C.UTF-8", L, "Lukasz", "linked.inf", "linked.inf", L + "/mapisvc.inf", false, false},
        {"letters that 1252 holds", "C.UTF-8", "Donn\u00E9es", "Donnees", "", "", "", false, true},
        {"a yen sign, which 1252 holds", "C.UTF-8", "a\u00A5b", "a/b", "", "", "", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<RunOptions> options = InLocale(c.locale, c.what);
        if (!options)
            continue;
        ScratchDirectory names;
        fs::path real = names / c.real / "mapisvc.inf", lookAlike = names / c.lookAlike / "mapisvc.inf";
        for (const fs::path &each : {real, lookAlike}) {
            fs::create_directories(each.parent_path());
            WriteBytes(each, kRealistic);
        }
        if (!c.link.empty())
            fs::create_symlink(c.target, names / c.link);
        std::string argument = c.fromInside ? "mapisvc.inf" : WindowsPath(c.argument.empty() ? real : names / c.argument);
        if (c.fromInside)
            options->workingDirectory = real.parent_path();
        RunResult run = RunTool({argument}, *options);
        EXPECT_EQ(ReadBytes(lookAlike), kRealistic);
        if (c.updated) {
            EXPECT_EQ(run.exitStatus, 0) << run.output;
            EXPECT_NE(ReadBytes(real).find("[EMSDelegate]"), std::string::npos);
            continue;
        }
        EXPECT_EQ(run.output, c.argument.empty() && !c.fromInside ? refused : UpdateFailure(argument) + outside);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(ReadBytes(real), kRealistic);
    }
}

// Files as the profile functions read them in a code page of two bytes a
// character, and in UTF-8 with a byte that is no UTF-8: the check of the
// copy reads them the same way, and lets them be updated.
TEST_F(WindowsRun, FilesInOtherEncodingsAreUpdated)
{
    struct Case {
        const char *what;
        const char *locale;
        std::string bytes;
    };
    // "; \u30B5\u30A4\u30C8\u306E\u30BE\u30FC\u30F3" in Shift-JIS: the second byte of the fourth
    // character is "]".
    const std::string zone = "\x83\x54\x83\x43\x83\x67\x82\xCC\x83\x5D\x81\x5B\x83\x93";
    const Case cases[] = {
        {"Shift-JIS", "ja_JP.UTF-8", "; " + zone + "\r\n" + kRealistic},
        {"Shift-JIS with a \"]\" byte in a header's comment", "ja_JP.UTF-8",
         kRealistic + "[MSEMS] ; " + zone + "\r\n"},
        {"Shift-JIS with a stray lead byte", "ja_JP.UTF-8", "; abc\x83\r\n" + kRealistic},
        {"UTF-8 with a byte that is not UTF-8", "C.UTF-8", "\xEF\xBB\xBF; Caf\xE9\r\n" + kRealistic},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<RunOptions> options = InLocale(c.locale, c.what);
        if (!options)
            continue;
        WriteBytes(file, c.bytes);
        RunResult run = RunOn(file, *options);
        ExpectAdded(run, WindowsPath(file));
        std::string after = ReadBytes(file);
        EXPECT_EQ(after.find("[MSEMS]"), after.rfind("[MSEMS]"));
        EXPECT_NE(after.find("PR_SERVICE_DLL_NAME=emsui.dll"), std::string::npos);
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
    }
}

TEST_F(WindowsRun, CtrlCStopsTheUpdateAndRemovesTheCopy)
{
    const std::string before = ManySections(2000);
    WriteBytes(file, before);
    // SIGINT: what Wine turns into CTRL_C_EVENT.
    RunResult run = RunAndOnceTheCopyIsMade([](pid_t pid) { kill(pid, SIGINT); });
    ExpectFailedAndUntouched(run, "interrupted by Ctrl+C", &before);
}

// A 32-bit program on 64-bit Windows reaches the 64-bit system directory as
// Sysnative, while its profile functions would read System32 as SysWOW64: a
// path that leads there is refused, not followed to another file.
TEST_F(WindowsRun, SysnativeIsNeverSentToAnotherFile)
{
    if (WineSystemDirectory().filename() != "syswow64")
        GTEST_SKIP() << "a 32-bit program's view";
    const std::string name = "emsgraft-sysnative.inf";
    fs::path native = WineSystemDirectory().parent_path() / "system32" / name, wow = WineSystemDirectory() / name;
    WriteBytes(native, kRealistic);
    WriteBytes(wow, kRealistic);
    std::string path = "C:\\windows\\sysnative\\" + name;
    RunResult run = RunTool({path});
    std::string left[] = {ReadBytes(native), ReadBytes(wow)};
    fs::remove(native);
    fs::remove(wow);
    EXPECT_EQ(run.output, UpdateFailure(path) +
                              "Windows sends a 32-bit program elsewhere by that path; run the 64-bit program "
                              "(x64\\emsgraft.exe)\n");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(left[0], kRealistic);
    EXPECT_EQ(left[1], kRealistic);
}

TEST_F(WindowsRun, FileChangedDuringTheRunIsUpdatedAfresh)
{
    // Another program changes the file once the update is under way (its
    // draft is there): the run starts again from the new content.
    const std::string before = ManySections(2000), theirs = before + "[Theirs]\r\nx=1\r\n";
    WriteBytes(file, before);
    bool changed = false;
    RunResult run = RunAndOnceTheCopyIsMade([&](pid_t) {
        Replace(file, theirs);
        changed = true;
    });
    ASSERT_TRUE(changed);
    ExpectAdded(run, WindowsPath(file));
    std::string after = ReadBytes(file);
    EXPECT_NE(after.find("[Theirs]\r\nx=1\r\n"), std::string::npos);
    EXPECT_NE(after.find("[EMSDelegate]"), std::string::npos);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
}

TEST_F(WindowsRun, FileThatKeepsChangingIsLeftToTheOtherProgram)
{
    std::atomic<bool> running = true;
    std::string last;
    std::thread other([&] {
        for (int i = 0; running; i++) {
            last = kRealistic + "[Theirs]\r\nx=" + std::to_string(i) + "\r\n";
            Replace(file, last);
            usleep(1000);
        }
    });
    RunResult run = RunOn(file);
    running = false;
    other.join();
    ExpectFailedAndUntouched(run, "the file was changed or replaced during the update", &last);
}

TEST_F(WindowsRun, NameMappedToTheRegistryIsWrittenWhereWindowsKeepsIt)
{
    // The [Services] of files named mapped.inf live in the registry. The mapping goes into the
    // 64-bit registry view, which Wine's 32-bit profile functions read too: a 32-bit program
    // must find it there, not only in its own view.
    const std::string mapping = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\IniFileMapping\\mapped.inf";
    const std::string store = "HKCU\\Software\\emsgraft-test";
    struct Keys {
        std::vector<std::string> names;
        ~Keys()
        {
            for (const std::string &name : names)
                for (const char *view : {"/reg:32", "/reg:64"})
                    RunTool("reg", {"delete", name, "/f", view});
        }
    } keys{{mapping, store}};
    ASSERT_EQ(RunTool("reg", {"add", mapping, "/v", "Services", "/d", "USR:Software\\emsgraft-test\\Services", "/f",
                              "/reg:64"})
                  .exitStatus,
              0);
    fs::path mapped = dir / "mapped.inf";
    WriteBytes(mapped, kRealistic);
    ino_t before = InodeOf(mapped);
    RunResult run = RunTool({WindowsPath(mapped)});
    EXPECT_EQ(run.output, Added(WindowsPath(mapped)));
    // Written in place, one entry after another, as the system keeps them.
    EXPECT_EQ(InodeOf(mapped), before);
    std::string text = ReadBytes(mapped);
    EXPECT_NE(text.find("[Default Services]\r\nMSFAX XP=Microsoft Fax\r\nMSEMS=Microsoft Exchange Server\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("[Services]\r\nMSFAX XP=Microsoft Fax\r\nMSEMS"), std::string::npos);
    EXPECT_NE(RunTool("reg", {"query", store + "\\Services", "/v", "MSEMS"}).output.find("Microsoft Exchange Server"),
              std::string::npos);
    EXPECT_EQ(RunTool({WindowsPath(mapped)}).output, Exists(WindowsPath(mapped)));

    // Any other name gets a new file.
    before = InodeOf(file);
    EXPECT_EQ(RunOn(file).output, Added(WindowsPath(file)));
    EXPECT_NE(InodeOf(file), before);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"mapisvc.inf", "mapped.inf"}));
}

}  // namespace
