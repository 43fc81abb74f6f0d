// The program's failure handling and file care on POSIX, run as a process:
// resource limits, permissions, links, inode flags, /proc and the messages.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "test_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EMSGRAFT_TESTS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(EMSGRAFT_TESTS_ASAN)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace {

class PosixRun : public ServiceFileTest {
protected:
    void SetUp() override
    {
        if (UnderWine())
            GTEST_SKIP() << "POSIX build only";
        ServiceFileTest::SetUp();
    }
};

TEST_F(PosixRun, LostStandardOutputDoesNotStopTheUpdate)
{
    RunOptions options;
    options.closedOutput = true;
    RunResult run = RunTool({file.string()}, options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(ReadBytes(file).find("[EMSDelegate]"), std::string::npos);
}

TEST_F(PosixRun, FileTooLargeForMemoryFailsCleanly)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit allows";
    const uintmax_t size = uintmax_t(1) << 30;
    fs::resize_file(file, size);  // sparse: takes no room on disk
    RunOptions options;
    options.addressSpaceLimit = 256 << 20;
    RunResult run = RunTool({file.string()}, options);
    EXPECT_EQ(run.output, FailedUpdate(file.string()) + "Cannot allocate memory\n");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(fs::file_size(file), size);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
}

// Root reads and writes anything, so permission cases run as nobody.
class UnprivilegedRun : public PosixRun {
protected:
    void SetUp() override
    {
        PosixRun::SetUp();
        if (IsSkipped())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to drop privileges";
        fs::permissions(dir.Path(), kReachable);
    }
};

// A file that nobody may read, or write, is never replaced, whatever its
// directory allows: by its owner (read-only), or by anyone without giving it
// away.
TEST_F(UnprivilegedRun, FileThatMayNotBeReadOrWrittenIsNotReplaced)
{
    const struct {
        const char *what;
        fs::perms directory;
        uid_t owner;
        fs::perms mode;
        const char *reason;
    } rows[] = {
        {"unreadable", fs::perms::all, 0, fs::perms::none, "Permission denied"},
        {"read-only, in a directory that nobody may write", kReachable, 0,
         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, "Permission denied"},
        {"read-only, nobody's own", fs::perms::all, 65534, fs::perms::owner_read | fs::perms::others_read,
         "Permission denied"},
        {"root's, open to all", fs::perms::all, 0, fs::perms::all, "its owner, group and permissions cannot be kept"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        fs::permissions(dir.Path(), row.directory);
        ASSERT_EQ(chown(file.c_str(), row.owner, 0), 0);
        fs::permissions(file, row.mode);
        RunResult run = RunAsNobody();
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        ExpectFailedAndUntouched(run, row.reason);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, row.owner);
    }
}

// A file in a directory this user may not search may exist: it is not
// called missing.
TEST_F(UnprivilegedRun, FileInADirectoryThatCannotBeSearchedIsNotCalledMissing)
{
    fs::create_directory(dir / "hidden");
    file = dir / "hidden" / "x.inf";
    WriteBytes(file, kRealistic);
    fs::permissions(dir / "hidden", fs::perms::owner_all);  // root's alone
    RunResult run = RunAsNobody();
    EXPECT_EQ(run.output, UpdateFailure(file.string()) + "Permission denied\n");
    EXPECT_EQ(run.exitStatus, 1);
}

// A user's run on the user's own file, with an extended attribute to carry
// over: whatever the umask, the new file is the user's to give it.
TEST_F(UnprivilegedRun, UmaskDecidesNothing)
{
    fs::permissions(dir.Path(), fs::perms::all);
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    if (setxattr(file.c_str(), "user.origin", "kept", 4, 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << strerror(errno);
    for (mode_t mask : {0022, 0277}) {
        RunOptions options;
        options.umask = mask;
        WriteBytes(file, kRealistic);
        RunResult run = RunAsNobody(options);
        EXPECT_EQ(run.output, Added(file.string())) << std::oct << mask;
        EXPECT_EQ(Attributes(file).count("user.origin"), 1u) << std::oct << mask;
    }
}

// Root does not follow a link that another user planted, at the end of the
// path or within it; its own links it follows.
TEST_F(PosixRun, AnotherUsersSymbolicLinkIsNotFollowedByRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the refusal is root's";
    fs::create_directory(dir / "real");
    fs::path link = dir / "link.inf", linkedDirectory = dir / "linked";
    fs::create_symlink("mapisvc.inf", link);
    fs::create_directory_symlink("real", linkedDirectory);
    WriteBytes(dir / "real" / "mapisvc.inf", kRealistic);
    for (const fs::path &path : {link, linkedDirectory / "mapisvc.inf"}) {
        ASSERT_EQ(lchown(path == link ? link.c_str() : linkedDirectory.c_str(), 65534, 65534), 0);
        RunResult run = RunTool({path.string()});
        EXPECT_EQ(run.output,
                  UpdateFailure(path.string()) + "its path goes through a symbolic link that belongs to another user\n");
        EXPECT_EQ(run.exitStatus, 1);
    }
    EXPECT_EQ(ReadBytes(file), kRealistic);
    EXPECT_EQ(ReadBytes(dir / "real" / "mapisvc.inf"), kRealistic);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"link.inf", "linked", "mapisvc.inf", "real"}));
}

// The inode flags that users set stay with the file, and none that its
// directory would give a new file is added. On xfs (where root can make
// one), a file of another project than the one its directory passes on
// cannot keep it, and says so.
TEST_F(PosixRun, InodeFlagsAreKept)
{
    fs::path image = dir / "xfs.img", volume = dir / "xfs";
    fs::create_directory(volume);
    std::string quoted = "'" + image.string() + "'";
    if (geteuid() == 0 && std::system(("truncate -s 300M " + quoted + " && mkfs.xfs -q " + quoted + " 2>/dev/null")
                                          .c_str()) == 0 &&
        std::system(("mount -o loop " + quoted + " '" + volume.string() + "' 2>/dev/null").c_str()) == 0) {
        fs::path projects = volume / "projects", inside = projects / "mapisvc.inf";
        fs::create_directory(projects);
        WriteBytes(inside, kRealistic);
        bool made = std::system(("chattr +P -p 42 '" + projects.string() + "' && chattr -p 0 '" + inside.string() +
                                 "'").c_str()) == 0;
        RunResult run = RunTool({inside.string()});
        std::string left = ReadBytes(inside);
        std::system(("umount '" + volume.string() + "'").c_str());
        if (made) {
            EXPECT_EQ(run.output, FailedUpdate(inside.string()) + "its inode flags and project ID cannot be kept\n");
            EXPECT_EQ(left, kRealistic);
        }
    } else {
        std::cout << "skipped the xfs project: needs root, mkfs.xfs (xfsprogs) and loop devices\n";
    }
    fs::remove(image);
    fs::remove(volume);

    const int kCarried = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;  // chattr +d +A +S
    struct Case {
        int file;
        int directory;
    };
    for (const Case &c : {Case{kCarried, 0}, Case{0, FS_NODUMP_FL}}) {
        WriteBytes(file, kRealistic);
        if (!ChangeInodeFlags(file, c.file, kCarried) || !ChangeInodeFlags(dir.Path(), c.directory, kCarried))
            GTEST_SKIP() << "the file system refuses these inode flags";
        struct stat before, after;
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        RunResult run = RunTool({file.string()});
        EXPECT_EQ(run.output, Added(file.string()));
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(InodeFlags(file).value_or(-1) & kCarried, c.file) << c.file << " in " << c.directory;
    }
}

// A path through /proc/PID/root leads where the kernel says: into that
// process's mount namespace, where the same path names another file than it
// does here. A /proc link to an open file names no directory to replace the
// file in, and is refused.
TEST_F(PosixRun, ProcLinkLeadsWhereTheKernelSays)
{
    if (geteuid() != 0 || std::system("unshare --mount true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and mount namespaces";
    fs::path here = dir / "etc", there = dir / "other", pidFile = dir / "pid";
    fs::create_directory(here);
    fs::create_directory(there);
    const std::string registered = "[Services]\r\nMSEMS=Microsoft Exchange Server\r\n";
    WriteBytes(here / "mapisvc.inf", registered);
    WriteBytes(there / "mapisvc.inf", kRealistic);
    // In its namespace `other` is mounted over `etc`; it holds that file open.
    std::string script = "mount --bind '" + there.string() + "' '" + here.string() + "' && exec 3<'" +
                         (here / "mapisvc.inf").string() + "' && echo \\$\\$ >'" + pidFile.string() +
                         "' && exec sleep 60";
    ASSERT_EQ(std::system(("unshare --mount --fork sh -c \"" + script + "\" >/dev/null 2>&1 &").c_str()), 0);
    std::string pid;
    for (int wait = 0; wait < 200 && (pid.empty() || pid.back() != '\n'); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pid = fs::exists(pidFile) ? ReadBytes(pidFile) : "";
    }
    if (pid.empty())
        GTEST_SKIP() << "no process in a mount namespace of its own";
    pid.pop_back();
    std::string root = "/proc/" + pid + "/root" + (here / "mapisvc.inf").string();
    RunResult run = RunTool({root});
    ExpectAdded(run, root);
    EXPECT_NE(ReadBytes(there / "mapisvc.inf").find("[EMSDelegate]"), std::string::npos);
    EXPECT_EQ(ReadBytes(here / "mapisvc.inf"), registered);

    fs::path open = dir / "open.inf";
    fs::create_symlink("/proc/" + pid + "/fd/3", open);
    RunResult refused = RunTool({open.string()});
    EXPECT_EQ(refused.output,
              UpdateFailure(open.string()) + "its path ends in a /proc link to a file, which names no directory to "
                                             "replace it in\n");
    EXPECT_EQ(refused.exitStatus, 1);
    kill(std::stoi(pid), SIGKILL);
}

// Messages say what is so: a name that may exist is not "not found", a file
// of /proc is not "changed", and a UTF-16 file, which is not damaged, is told
// as such after the test of its registration.
TEST_F(PosixRun, MessagesTellWhatIsSo)
{
    fs::path loop = dir / "loop.inf", proc = dir / "cpuinfo.inf";
    fs::create_symlink(loop.filename(), loop);
    fs::create_symlink("/proc/cpuinfo", proc);
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("[Services]\r\nMSEMS=x\r\n"))
        utf16 += std::string{c, '\0'};
    fs::path registered = dir / "registered.inf", wide = dir / "wide.inf";
    WriteBytes(registered, utf16);
    WriteBytes(wide, utf16.substr(0, 26));
    struct Case {
        fs::path path;
        std::string output;
    };
    for (const Case &c :
         {Case{loop, UpdateFailure(loop.string()) + "Too many levels of symbolic links\n"},
          Case{proc, FailedUpdate(proc.string()) + "it is a file of /proc or /sys, not a regular file on a disk\n"},
          Case{registered, Exists(registered.string())},
          Case{wide, FailedUpdate(wide.string()) + "the file is UTF-16, which this build does not edit\n"}}) {
        RunResult run = RunTool({c.path.string()});
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.exitStatus, 1);
    }
    EXPECT_EQ(ReadBytes(registered), utf16);
    EXPECT_EQ(ReadBytes(wide), utf16.substr(0, 26));
}

// Control characters in a path are shown escaped: C0 ones always, C1 ones
// and the bidirectional ones as the terminal's character set would take them.
TEST_F(PosixRun, ControlBytesInThePathAreShownEscaped)
{
    std::string name = "x\nMSEMS service information already exists in y\t\x1b[2J\x7f\\.inf";
    std::string shown = (dir.Path() / "x\\nMSEMS service information already exists in y\\t\\x1b[2J\\x7f\\.inf").string();
    RunResult missing = RunTool({(dir / name).string()});
    EXPECT_EQ(missing.output, NotFound(shown));
    WriteBytes(dir / name, kRealistic);
    RunResult run = RunTool({(dir / name).string()});
    ExpectAdded(run, shown);
    RunResult again = RunTool({(dir / name).string()});
    EXPECT_EQ(again.output, Exists(shown));

    const std::string c1 = "a\xc2\x9b\xe2\x80\xae\x9b.inf";
    for (const auto &[language, escaped] :
         {std::pair{"LANG=C.UTF-8", "a\\xc2\\x9b\\xe2\\x80\\xae\\x9b.inf"},
          std::pair{"LANG=C", "a\xc2\\x9b\xe2\\x80\xae\\x9b.inf"}}) {
        RunOptions options;
        options.environment = {language, "LC_ALL=", "LC_CTYPE="};
        EXPECT_EQ(RunTool({(dir / c1).string()}, options).output, NotFound((dir / escaped).string())) << language;
    }
}

}  // namespace
