// The program updating a realistic service file while one of its file calls
// fails or the process is killed or signalled there, for every such call of a
// full update in turn. A preloaded library built by the tests strikes the call.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "test_support.h"

namespace {

// What a run names its new file beside the file before the rename.
const std::string kTemporaryPrefix = ".mapisvc.inf.emsgraft-";

struct TracedCall {
    std::string name;
    char kind;  // see the library: r, d, t, w or -
    int use;    // how many calls of this name so far, this one included

    std::string Where() const { return name + " " + kind + " #" + std::to_string(use); }
};

// What another program holds on the file while a run updates it, by the
// name of a row of FileSwappedDuringTheUpdateIsNotReplaced: a writer's
// write lock ("lock"); a lease, given up when the kernel asks for it
// ("lease", held by a child process); a reader's flock or read lock.
class Holder {
public:
    Holder(const fs::path &file, const std::string &what)
    {
        if (what == "lease") {
            int ready[2];
            if (pipe(ready) != 0)
                return;
            child_ = fork();
            if (child_ == 0) {
                // The break is told by SIGIO, waited for here.
                sigset_t io;
                sigemptyset(&io);
                sigaddset(&io, SIGIO);
                sigprocmask(SIG_BLOCK, &io, nullptr);
                int fd = open(file.c_str(), O_RDONLY);
                char taken = fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
                (void)!::write(ready[1], &taken, 1);
                int signal = 0;
                sigwait(&io, &signal);
                fcntl(fd, F_SETLEASE, F_UNLCK);
                _exit(0);
            }
            char taken = 'n';
            (void)!::read(ready[0], &taken, 1);
            close(ready[0]);
            close(ready[1]);
            EXPECT_EQ(taken, 'y') << "no lease on " << file;
            return;
        }
        if (what != "lock" && what != "flock" && what != "read lock")
            return;
        fd_ = open(file.c_str(), what == "lock" ? O_RDWR : O_RDONLY);
        struct flock lock = {};
        lock.l_type = what == "lock" ? F_WRLCK : F_RDLCK;
        lock.l_whence = SEEK_SET;
        EXPECT_EQ(what == "flock" ? flock(fd_, LOCK_EX) : fcntl(fd_, F_OFD_SETLK, &lock), 0) << what;
    }
    ~Holder() { Release(); }
    void Release()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        if (child_ > 0) {
            kill(child_, SIGIO);  // a run that never asked: let go all the same
            waitpid(child_, nullptr, 0);
        }
        child_ = -1;
    }

private:
    int fd_ = -1;
    pid_t child_ = -1;
};

class CrashPoint : public ::testing::Test {
protected:
    ScratchDirectory dir;
    fs::path file = dir / "mapisvc.inf";
    fs::path trace = dir.Path().parent_path() / (dir.Path().filename().string() + ".trace");
    std::string before = ReadBytes(EMSGRAFT_EXAMPLE_FILE);

    void SetUp() override
    {
        if (UnderWine())
            GTEST_SKIP() << "POSIX build only";
    }

    RunResult Run(const std::vector<std::string> &settings)
    {
        WriteBytes(file, before);
        return RunAsIs(settings);
    }
    // Runs the update on the file as it is.
    RunResult RunAsIs(const std::vector<std::string> &settings)
    {
        RunOptions options;
        options.environment = {std::string("LD_PRELOAD=") + EMSGRAFT_FAULT_LIBRARY};
        options.environment.insert(options.environment.end(), settings.begin(), settings.end());
        return RunTool({file.string()}, options);
    }

    // An undisturbed update: its calls in order, the index of its rename
    // among them, and the file it gives.
    std::vector<TracedCall> calls;
    size_t renamed = 0;
    std::string after;
    void Trace()
    {
        RunResult run = Run({"EMSGRAFT_FAULT_TRACE=" + trace.string()});
        ExpectAdded(run, file.string());
        after = ReadBytes(file);
        std::map<std::string, int> uses;
        std::ifstream in(trace);
        std::string name, kind;
        while (in >> name >> kind)
            calls.push_back({name, kind[0], ++uses[name]});
        fs::remove(trace);
        auto rename = [](const TracedCall &call) { return call.name == "rename"; };
        renamed = std::find_if(calls.begin(), calls.end(), rename) - calls.begin();
    }

    std::vector<std::string> Settings(const TracedCall &call, const char *mode, const std::string &extra = "")
    {
        std::vector<std::string> settings = {"EMSGRAFT_FAULT_CALL=" + call.name,
                                             "EMSGRAFT_FAULT_AT=" + std::to_string(call.use),
                                             std::string("EMSGRAFT_FAULT_MODE=") + mode};
        if (!extra.empty())
            settings.push_back(extra);
        return settings;
    }

    // The output of a run that failed for `reason`: after the announcement,
    // or alone when the path itself was refused.
    bool FailedFor(const RunResult &run, const std::string &reason)
    {
        std::string failure = UpdateFailure(file.string()) + reason + "\n";
        return run.output == Announcement(file.string()) + "\n" + failure || run.output == failure;
    }
};

// What each call fails with: errors that a full disk, a failing disk or a
// protected directory give.
const std::map<std::string, int> kInjectedErrors = {
    {"open", EACCES},  {"read", EIO},       {"pread", EIO},      {"write", ENOSPC},   {"fsync", EIO},
    {"close", EIO},    {"rename", EACCES},  {"fchown", EPERM},   {"fsetxattr", ENOSPC}, {"ioctl", EIO}};

TEST_F(CrashPoint, UpdateUsesEveryStruckCall)
{
    Trace();
    std::string shown;
    for (const TracedCall &call : calls)
        shown += call.Where() + "; ";
    for (const char *name : {"open", "write", "fsync", "close", "rename"})
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const TracedCall &c) { return c.name == name; }))
            << name << " missing from " << shown;
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const TracedCall &c) { return c.name == "rename"; }), 1);
    EXPECT_NE(after, before);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
}

// The order that makes an update durable, one row a step, each after the one
// before: the new file's content on disk before it takes the file's name (a
// power loss then leaves the old file or the whole new one), and the
// directory's entry on disk after the rename (else the rename itself may be
// lost).
TEST_F(CrashPoint, UpdateReachesTheDiskInTheDurableOrder)
{
    Trace();
    struct Step {
        const char *what;
        const char *name;
        char kind;
    };
    const Step steps[] = {{"the new file's last write", "write", 't'},
                          {"the new file's fsync", "fsync", 't'},
                          {"the rename", "rename", '-'},
                          {"the directory's fsync", "fsync", 'd'}};
    // The first step is the last call of its kind; each one after it, the
    // first call of its kind after the step before.
    size_t next = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        size_t found = calls.size();
        for (size_t i = next; i < calls.size(); i++)
            if (calls[i].name == step.name && calls[i].kind == step.kind && (found == calls.size() || &step == steps))
                found = i;
        ASSERT_LT(found, calls.size()) << "not made after the step before";
        next = found + 1;
    }
}

// A failure before the new file takes the old one's place leaves the old
// bytes and is reported; afterwards (syncing the directory) it cannot be
// undone and is not. Closing a file or directory that was only read is no
// failure. Failing to find the file's directory ends the run before the
// announcement.
TEST_F(CrashPoint, EveryFailureLeavesTheOldFileAndIsReported)
{
    Trace();
    ASSERT_LT(renamed, calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        const TracedCall &call = calls[i];
        std::string where = call.Where();
        int error = kInjectedErrors.at(call.name);
        RunResult run = Run(Settings(call, "fail", "EMSGRAFT_FAULT_ERRNO=" + std::to_string(error)));
        bool harmless = i > renamed || (call.name == "close" && (call.kind == 'r' || call.kind == 'd'));
        if (harmless) {
            EXPECT_EQ(run.output, Added(file.string())) << where;
            EXPECT_EQ(run.exitStatus, 0) << where;
            EXPECT_EQ(ReadBytes(file), after) << where;
        } else {
            EXPECT_TRUE(FailedFor(run, strerror(error))) << where << ": " << run.output;
            EXPECT_EQ(run.exitStatus, 1) << where;
            EXPECT_EQ(ReadBytes(file), before) << where;
        }
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"}) << where;
    }
}

// Killed anywhere, the file holds the old bytes until the rename and the
// complete new ones after it; only a temporary file may be left behind.
TEST_F(CrashPoint, EveryKillLeavesTheOldOrTheNewFile)
{
    Trace();
    for (size_t i = 0; i < calls.size(); ++i) {
        const TracedCall &call = calls[i];
        std::string where = call.Where();
        RunResult run = Run(Settings(call, "kill"));
        EXPECT_EQ(run.signal, SIGKILL) << where;
        EXPECT_EQ(ReadBytes(file), i <= renamed ? before : after) << where;
        for (const std::string &entry : dir.Entries()) {
            if (entry == "mapisvc.inf")
                continue;
            EXPECT_EQ(entry.rfind(kTemporaryPrefix, 0), 0u) << where << ": " << entry;
            fs::remove(dir / entry);
        }
    }
}

// A stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) at any call: until the
// rename the run fails, naming the signal, and leaves the old file and
// nothing beside it; from the rename on (the library signals just before
// making the call) the update is complete and says so. A second one ends the
// process there and then, still leaving nothing beside the file.
TEST_F(CrashPoint, EverySignalLeavesTheOldOrTheNewFileAndIsReported)
{
    Trace();
    const int kinds[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU};
    // Two of a kind held back together merge into one, and held-back ones
    // come lowest number first; the second of each pair has the higher.
    const std::pair<int, int> pairs[] = {{SIGINT, SIGTERM}, {SIGHUP, SIGINT}, {SIGHUP, SIGTERM}};
    for (size_t i = 0; i < calls.size(); ++i) {
        const TracedCall &call = calls[i];
        int signal = kinds[i % 5];
        std::string where = call.Where() + " " + strsignal(signal);
        RunResult run = Run(Settings(call, "signal", "EMSGRAFT_FAULT_SIGNALS=" + std::to_string(signal)));
        if (i >= renamed) {
            EXPECT_EQ(run.output, Added(file.string())) << where;
            EXPECT_EQ(run.exitStatus, 0) << where;
        } else {
            EXPECT_TRUE(FailedFor(run, strsignal(signal))) << where << ": " << run.output;
            EXPECT_EQ(run.exitStatus, 1) << where;
        }
        EXPECT_EQ(ReadBytes(file), i < renamed ? before : after) << where;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"}) << where;

        auto [first, second] = pairs[i % 3];  // not SIGQUIT, which would dump core
        std::string twice = std::to_string(first) + "," + std::to_string(second);
        run = Run(Settings(call, "signal", "EMSGRAFT_FAULT_SIGNALS=" + twice));
        EXPECT_EQ(run.signal, second) << where << " twice";
        EXPECT_EQ(ReadBytes(file), i <= renamed ? before : after) << where << " twice";
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"}) << where << " twice";
    }
}

// What refuses to give the new file the old one's owner, attributes or inode
// flags is told as such; any other failure there (a full disk, an I/O error)
// as itself.
TEST_F(CrashPoint, FailedCarryOverKeepsItsCause)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    WriteBytes(file, before);
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(setxattr(file.c_str(), "user.origin", "kept", 4, 0), 0);
    ChangeInodeFlags(file, FS_NODUMP_FL, 0);  // where the file system has flags
    Trace();
    struct Case {
        const char *call;
        int error;
        const char *refusal;  // nullptr: the error's own description
    };
    for (const Case &c : {Case{"fchown", EIO, nullptr},
                          Case{"fchown", EPERM, "its owner, group and permissions cannot be kept"},
                          Case{"fsetxattr", ENOSPC, nullptr}, Case{"fsetxattr", EDQUOT, nullptr},
                          Case{"fsetxattr", ENOTSUP, "its ACL and extended attributes cannot be kept"},
                          Case{"ioctl", EIO, nullptr},
                          Case{"ioctl", EPERM, "its inode flags and project ID cannot be kept"}}) {
        std::string where = std::string(c.call) + " " + strerror(c.error);
        auto struck = std::find_if(calls.begin(), calls.end(),
                                   [&](const TracedCall &call) { return call.name == c.call && call.kind == 't'; });
        if (struck == calls.end()) {
            EXPECT_EQ(std::string(c.call), "ioctl") << "the update does not call " << c.call;
            continue;  // a file system without inode flags
        }
        RunResult run = Run(Settings(*struck, "fail", "EMSGRAFT_FAULT_ERRNO=" + std::to_string(c.error)));
        EXPECT_EQ(run.output, FailedUpdate(file.string()) + (c.refusal ? c.refusal : strerror(c.error)) + "\n")
            << where;
        EXPECT_EQ(run.exitStatus, 1) << where;
        EXPECT_EQ(ReadBytes(file), before) << where;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"}) << where;
    }
}

// Another program swaps the file while the new content is written: for a
// link to a file only root may write (another user who may rename entries in
// the directory), for another file (another program's update), or for
// nothing. The program notices before its rename. It never follows the link
// nor creates the file anew; another file it reads afresh and updates, so
// that the other program's change stays too, or leaves as it is when that
// program registered the service already. A file that changes again at
// every attempt is given up after a few. So is an edit in place that leaves
// size and times as they were (where the file system's clock is coarse, an
// edit within its tick does), even of a file a day old, one that changes the
// size but keeps the times, one made while the file is read, and one made
// while the bytes read are compared with the file's. Another program's write
// lock on the file is waited for, then refused, nothing written; its lease
// is waited for until given up; a reader's flock or read lock holds nothing
// up.
TEST_F(CrashPoint, FileSwappedDuringTheUpdateIsNotReplaced)
{
    Trace();
    const std::string victimBytes = "root's own\n";
    const std::string changed = UpdateFailure(file.string()) + "the file was changed or replaced during the update\n";
    fs::path victim = dir / "victim", replacement = dir / "replacement";
    // Two pieces of the comparison: an edit between them comes after the
    // first was compared.
    std::string large = before;
    while (large.size() < (3u << 20) / 2)
        large += "; " + std::string(1000, '-') + "\r\n";
    struct Case {
        const char *swap;
        std::string output;
        int status;
        bool old = false;
        const std::string *bytes = nullptr;
    };
    const std::string edit = "; EDITED", appended = "; appended\r\n";
    const std::string locked = UpdateFailure(file.string()) + "the file is locked by another program\n";
    for (const Case &c : {Case{"link", "\n" + changed, 1}, Case{"file", "Done\n", 0},
                          Case{"removal", "\n" + changed, 1}, Case{"registered", "\n" + Exists(file.string()), 1},
                          Case{"changing", "\n" + changed, 1}, Case{"edit", "Done\n", 0},
                          Case{"edit", "Done\n", 0, true}, Case{"edit", "Done\n", 0, false, &large},
                          Case{"grow", "Done\n", 0, true}, Case{"append", "Done\n", 0},
                          Case{"lock", "\n" + locked, 1}, Case{"lease", "Done\n", 0}, Case{"flock", "Done\n", 0},
                          Case{"read lock", "Done\n", 0}}) {
        std::string swap = c.swap;
        std::string where = swap + (c.old ? " of an old file" : c.bytes ? " while compared" : "");
        const std::string &bytes = c.bytes != nullptr ? *c.bytes : before;
        WriteBytes(victim, victimBytes);
        fs::remove(replacement);
        if (swap == "link")
            fs::create_symlink(victim, replacement);
        else if (swap != "removal")
            WriteBytes(replacement, swap == "registered" ? after : before);
        bool editing = swap == "edit" || swap == "append" || swap == "grow";
        std::vector<std::string> settings = {
            std::string("EMSGRAFT_FAULT_CALL=") + (swap == "append" ? "read" : c.bytes ? "pread" : "fsync"),
            std::string("EMSGRAFT_FAULT_AT=") + (swap == "changing" ? "every" : c.bytes ? "2" : "1"),
            "EMSGRAFT_FAULT_MODE=" + (editing ? swap : "swap"), "EMSGRAFT_FAULT_SWAP_TO=" + file.string(),
            "EMSGRAFT_FAULT_TEXT=" + (swap == "edit" ? edit : appended), "EMSGRAFT_FAULT_TRACE=" + trace.string()};
        if (swap != "removal" && !editing)
            settings.push_back("EMSGRAFT_FAULT_SWAP_FROM=" + replacement.string());
        bool holding = swap == "lock" || swap == "lease" || swap == "flock" || swap == "read lock";
        if (holding)
            settings = {"EMSGRAFT_FAULT_TRACE=" + trace.string()};
        WriteBytes(file, bytes);
        if (c.old)
            BackDate(file);
        Holder holder(file, swap);
        RunResult run = RunAsIs(settings);
        holder.Release();
        EXPECT_EQ(run.output, Announcement(file.string()) + c.output) << where;
        EXPECT_EQ(run.exitStatus, c.status) << where;
        EXPECT_EQ(ReadBytes(victim), victimBytes) << where;
        EXPECT_EQ(fs::exists(fs::symlink_status(file)), swap != "removal") << where;
        EXPECT_EQ(fs::is_symlink(file), swap == "link") << where;
        if (swap == "file" || swap == "registered" || swap == "changing" || holding) {
            EXPECT_EQ(ReadBytes(file), swap == "changing" || swap == "lock" ? before : after) << where;
        }
        std::string left = swap != "removal" ? ReadBytes(file) : "";
        if (swap == "edit") {
            EXPECT_EQ(left.substr(0, edit.size()), edit) << where;
        }
        if (swap == "append" || swap == "grow") {
            EXPECT_NE(left.find(appended), std::string::npos) << where;
        }
        if (editing) {
            EXPECT_NE(left.find("[EMSDelegate]"), std::string::npos) << where;
        }
        // A locked file had nothing written beside it.
        EXPECT_EQ(swap == "lock" && fs::exists(trace) && ReadBytes(trace).find("open t") != std::string::npos, false);
        fs::remove(trace);
        for (const std::string &entry : dir.Entries())
            EXPECT_EQ(entry.find(kTemporaryPrefix), std::string::npos) << where << ": " << entry;
        fs::remove(file);
    }
}

// Memory running out once the new file exists fails the run for that
// reason, and removes the new file.
TEST_F(CrashPoint, AllocationsThatFailLeaveNothingBehind)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer's allocator is the program's own";
#endif
#endif
    RunResult run = Run({"EMSGRAFT_FAULT_ALLOCATIONS=after-temporary"});
    EXPECT_EQ(run.output, FailedUpdate(file.string()) + strerror(ENOMEM) + "\n");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(ReadBytes(file), before);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mapisvc.inf"});
}

}  // namespace
