/*
 * Shared helpers for the tests: scratch directories that remove themselves with all they hold, the
 * program's expected messages, byte-exact file reading and writing, and, outside Windows, running
 * the program in a forked child with captured output, limits and an optional kill, plus reading
 * and changing inode flags and extended attributes. ServiceFileTest::SetUp writes the realistic
 * service file and back-dates it, so that ExpectFailedAndUntouched can later tell from its bytes,
 * time and directory that a failed run left it alone.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Each scratch directory is new and empty when this returns; on failure nothing is kept.
ScratchDirectory::ScratchDirectory()
{
#ifdef _WIN32
    // No mkdtemp here: a name from the process id and a counter, tried until new.
    static unsigned counter = 0;
    for (;;) {
        std::string name =
            "emsgraft-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
        fs::path candidate = fs::temp_directory_path() / name;
        // create_directory returns false when the name already exists, so the loop moves on to the
        // next counter, as in "emsgraft-test-4321-2" after "-1".
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
#else
    // mkdtemp replaces the six X's in place, which is why the string's own writable buffer is
    // passed.
    std::string pattern = (fs::temp_directory_path() / "emsgraft-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
}

ScratchDirectory::~ScratchDirectory()
{
    // Every step reports into this error code instead of throwing, so a destructor never throws,
    // even for an already removed directory.
    std::error_code ignored;
    // Restore permissions that a test took away, so that removal succeeds.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // Symbolic links are skipped, because fs::permissions follows them and would widen the
        // permissions of their targets.
        if (!it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDirectory::Entries() const
{
    std::vector<std::string> names;
    // Sorted afterwards, since directory iteration order is unspecified and tests compare the list
    // as a whole.
    for (const auto &entry : fs::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// CRLF line ends and a comment header, as a service file written on Windows has them.
const std::string kRealistic =
    "; MAPISVC.INF\r\n"
    ";\r\n"
    "[Services]\r\n"
    "MSFAX XP=Microsoft Fax\r\n"
    "\r\n"
    "[Default Services]\r\n"
    "MSFAX XP=Microsoft Fax\r\n"
    "\r\n"
    "[MSFAX XP]\r\n"
    "PR_DISPLAY_NAME=Microsoft Fax\r\n"
    "Providers=MSFAX XPP\r\n";

bool UnderWine() { return std::getenv("EMSGRAFT_WINE") != nullptr; }

std::string WindowsPath(const fs::path &path)
{
    // For example /tmp/emsgraft-test-ab12/mapisvc.inf becomes
    // Z:\tmp\emsgraft-test-ab12\mapisvc.inf.
    std::string windows = "Z:" + path.string();
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

std::string Shown(const fs::path &path) { return UnderWine() ? WindowsPath(path) : path.string(); }

fs::path WineSystemDirectory()
{
    const char *directory = std::getenv("EMSGRAFT_WINE_SYSTEM_DIR");
    if (directory == nullptr || !fs::is_directory(directory))
        throw std::runtime_error("EMSGRAFT_WINE_SYSTEM_DIR must name the program's system directory in the prefix");
    return directory;
}

std::string Announcement(const std::string &shown) { return "Adding MSEMS service information to " + shown + "..."; }
// Success puts "Done" on the announcement's line; failure ends that line first and then starts the
// reason line, left open for the reason.
std::string Added(const std::string &shown) { return Announcement(shown) + "Done\n"; }
std::string UpdateFailure(const std::string &shown) { return "Unable to update MAPI service file " + shown + ": "; }
std::string FailedUpdate(const std::string &shown) { return Announcement(shown) + "\n" + UpdateFailure(shown); }
std::string Exists(const std::string &shown) { return "MSEMS service information already exists in " + shown + "\n"; }
std::string NotFound(const std::string &shown) { return "MAPI service file " + shown + " not found\n"; }

fs::file_time_type BackDate(const fs::path &file)
{
    // Moved 400 days back and floored to whole seconds, so the time read back compares equal to
    // the one returned even where the file system keeps coarse times.
    auto written = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(file) - std::chrono::hours(24 * 400));
    fs::last_write_time(file, written);
    return written;
}

std::string ReadBytes(const fs::path &path)
{
    // Binary mode keeps CR bytes, so CRLF content compares exactly.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteBytes(const fs::path &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

#ifndef _WIN32
// Runs argv[0] by path, not through PATH; exit status 126 means the child's setup failed and 127
// that execv failed.
RunResult RunProgram(const std::vector<std::string> &argv, const RunOptions &options)
{
    ScratchDirectory capture;
    fs::path outPath = capture / "stdout", errPath = capture / "stderr";
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int unread[2];
        // With closedOutput, standard output is a pipe whose read end is already closed, so every
        // write to it meets a broken pipe.
        if (options.closedOutput && (pipe(unread) != 0 || close(unread[0]) != 0 || (out = unread[1]) < 0))
            _exit(126);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
            _exit(126);
        // putenv keeps pointers into the strings of options, which stay alive because the child
        // only execs or exits.
        for (const std::string &entry : options.environment)
            putenv(const_cast<char *>(entry.c_str()));
        // Ignored signal dispositions survive exec, so both are set explicitly rather than
        // inherited from the test process.
        signal(SIGPIPE, SIG_DFL);
        if (options.ignoreFileSizeSignal)
            signal(SIGXFSZ, SIG_IGN);
        else
            signal(SIGXFSZ, SIG_DFL);
        for (auto [resource, value] : {std::pair{RLIMIT_FSIZE, options.fileSizeLimit},
                                       std::pair{RLIMIT_AS, options.addressSpaceLimit}}) {
            // Soft and hard limits alike; the RLIM_INFINITY fallback is never applied, because
            // setrlimit runs only when a value is given.
            struct rlimit limit = {value.value_or(RLIM_INFINITY), value.value_or(RLIM_INFINITY)};
            if (value && setrlimit(resource, &limit) != 0)
                _exit(126);
        }
        // The group is dropped before the user: once the user is 65534, setgid would no longer be
        // permitted.
        if (options.unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        if (options.umask)
            umask(*options.umask);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (options.started)
        options.started(pid);
    int status = 0;
    // Without killAfter the wait simply blocks; with it, the child is polled every 500
    // microseconds until the deadline.
    bool killPending = options.killAfter.has_value();
    auto deadline = std::chrono::steady_clock::now() + options.killAfter.value_or(std::chrono::microseconds(0));
    for (;;) {
        pid_t ended = waitpid(pid, &status, killPending ? WNOHANG : 0);
        if (ended == pid)
            break;
        if (ended < 0 && errno != EINTR)
            throw std::runtime_error("waitpid failed");
        if (ended == 0 && std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // Killed once only; clearing the flag makes the next waitpid block until the child is
            // reaped.
            killPending = false;
        } else if (ended == 0) {
            usleep(500);
        }
    }
    RunResult result;
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    // Read after the child ended and before capture goes out of scope and deletes both files.
    result.output = ReadBytes(outPath);
    result.errors = ReadBytes(errPath);
    return result;
}

const char kBuiltProgram[] = EMSGRAFT_PROGRAM;

std::string ProgramUnderTest()
{
    // The environment variable, when set, overrides the program path compiled into this build.
    const char *program = std::getenv("EMSGRAFT_PROGRAM");
    return program != nullptr ? program : kBuiltProgram;
}

RunResult RunTool(const fs::path &program, const std::vector<std::string> &args, const RunOptions &options)
{
    std::vector<std::string> argv;
    if (UnderWine())
        argv.push_back(std::getenv("EMSGRAFT_WINE"));
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult result = RunProgram(argv, options);
    // Only standard output loses its CR bytes under Wine; errors are kept as written.
    if (UnderWine())
        result.output.erase(std::remove(result.output.begin(), result.output.end(), '\r'), result.output.end());
    return result;
}

RunResult RunTool(const std::vector<std::string> &args, const RunOptions &options)
{
    return RunTool(ProgramUnderTest(), args, options);
}

void ExpectAdded(const RunResult &run, const std::string &shown)
{
    EXPECT_EQ(run.output, Added(shown));
    EXPECT_EQ(run.exitStatus, 0);
}

ino_t InodeOf(const fs::path &path)
{
    struct stat st;
    // 0 when stat fails, so a missing file never compares equal to a real inode.
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// FS_IOC_GETFLAGS or FS_IOC_SETFLAGS on a file or directory.
static bool FlagsCall(const fs::path &path, unsigned long request, int &flags)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool done = fd >= 0 && ioctl(fd, request, &flags) == 0;
    if (fd >= 0)
        close(fd);
    return done;
}

std::optional<int> InodeFlags(const fs::path &path)
{
    int flags = 0;
    return FlagsCall(path, FS_IOC_GETFLAGS, flags) ? std::optional<int>(flags) : std::nullopt;
}

// Clears `clear`, then sets `set`, writes the result and reads it back; true only if the file
// system kept exactly those flags, and false if any step fails, for instance without privilege.
bool ChangeInodeFlags(const fs::path &path, int set, int clear)
{
    std::optional<int> flags = InodeFlags(path);
    int changed = (flags.value_or(0) & ~clear) | set;
    return flags && FlagsCall(path, FS_IOC_SETFLAGS, changed) && InodeFlags(path) == changed;
}

std::map<std::string, std::string> Attributes(const fs::path &path)
{
    std::map<std::string, std::string> attributes;
    std::string names(65536, '\0');
    ssize_t length = listxattr(path.c_str(), names.data(), names.size());
    // The names come back NUL-separated; each step jumps past the next NUL, and an error or empty
    // list gives no entries.
    for (size_t at = 0; length > 0 && at < static_cast<size_t>(length); at = names.find('\0', at) + 1) {
        std::string name = names.c_str() + at;
        std::string value(65536, '\0');
        ssize_t size = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        // A value that cannot be read is recorded as empty rather than dropped.
        attributes[name] = value.substr(0, size < 0 ? 0 : static_cast<size_t>(size));
    }
    return attributes;
}

unsigned long DosAttributes(const fs::path &path)
{
    // A missing attribute parses as 0; "0x20", for example, gives 32.
    return std::strtoul(Attributes(path)["user.DOSATTRIB"].c_str(), nullptr, 16);
}

void SetDosAttributes(const fs::path &path, unsigned long attributes)
{
    char value[16];
    int length = snprintf(value, sizeof value, "0x%lx", attributes);
    // Written as hex text without a terminating NUL, in the form DosAttributes parses.
    ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", value, static_cast<size_t>(length), 0), 0);
}

const char kTestSystemProgram[] = EMSGRAFT_TEST_SYSTEM_PROGRAM;

std::string SystemServiceFile()
{
    // Under Wine this is the path as the program sees it inside the prefix, not where it lies on
    // disk.
    return UnderWine() ? "C:\\windows\\system32\\mapisvc.inf" : SystemServiceFileOnDisk().string();
}

fs::path SystemServiceFileOnDisk()
{
    // This build's test system directory is configured with a trailing "/".
    return (UnderWine() ? WineSystemDirectory() : fs::path(EMSGRAFT_TEST_SYSTEM_DIR)) / "mapisvc.inf";
}

void ServiceFileTest::SetUp()
{
    // The back-dated time in `written` is what a failed run must leave unchanged.
    WriteBytes(file, kRealistic);
    written = BackDate(file);
}

void ServiceFileTest::ExpectFailedAndUntouched(const RunResult &run, const std::string &reason, const std::string *left)
{
    // rfind from position 0 is a prefix test: output must start with the announcement and failure
    // line.
    EXPECT_EQ(run.output.rfind(FailedUpdate(Shown(file)), 0), 0u) << run.output;
    if (!reason.empty()) {
        EXPECT_EQ(run.output, FailedUpdate(Shown(file)) + reason + "\n");
    }
    EXPECT_EQ(run.output.find("Done"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.empty() ? '\0' : run.output.back(), '\n');
    EXPECT_EQ(run.exitStatus, 1);
    // Without `left`, the file must still hold the original bytes and keep its back-dated time.
    EXPECT_EQ(ReadBytes(file), left != nullptr ? *left : kRealistic);
    if (left == nullptr) {
        EXPECT_EQ(fs::last_write_time(file), written);
    }
    // Only the service file may remain, so any temporary file left behind fails the check.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{file.filename().string()});
}

RunResult ServiceFileTest::RunAsNobody(RunOptions options)
{
    if (!programDir_) {
        // The program is copied once per test into a directory with kReachable permissions, so the
        // unprivileged user can reach and run it.
        programDir_.emplace();
        fs::permissions(programDir_->Path(), kReachable);
        fs::copy_file(kBuiltProgram, *programDir_ / "emsgraft");
    }
    options.unprivileged = true;
    return RunTool(*programDir_ / "emsgraft", {file.string()}, options);
}

#endif
