// Reading a profile file through the POSIX profile layer: the results the
// Win32 profile functions give for the same bytes.
#include <gtest/gtest.h>
#include <string.h>

#include "platform/profile.h"
#include "test_support.h"

namespace {

// A read and what it must give: the bytes copied before the terminator.
struct Read {
    // Chooses the function: true lists whole "name=value" entries of a section, false reads one
    // key or the key list.
    bool listing;         // GetPrivateProfileSectionA; else GetPrivateProfileStringA
    const char *section;
    // With GetPrivateProfileStringA, a NULL key asks for the names of every key in the section,
    // each ended by a NUL.
    const char *key;      // NULL: the key list
    const char *fallback;
    // Both the size handed to the function and the size of the buffer Copied allocates, so an
    // overrun would write past the vector.
    DWORD size;           // of the buffer
    std::string expected;
};

// One key's value, with an empty default and a buffer large enough that no case here is cut unless
// it names a smaller size.
Read Value(const char *section, const char *key, std::string expected, const char *fallback = "", DWORD size = 1024)
{
    return {false, section, key, fallback, size, std::move(expected)};
}
// The names each end with a NUL.
Read Keys(const char *section, std::string expected, const char *fallback = "", DWORD size = 1024)
{
    // Same function as Value with key NULL. The default still applies when the list shows no name,
    // as the "gives the default" case checks.
    return {false, section, NULL, fallback, size, std::move(expected)};
}
Read Listing(const char *section, std::string expected, DWORD size = 1024)
{
    // GetPrivateProfileSectionA takes no key and no default, so both stay NULL.
    return {true, section, NULL, NULL, size, std::move(expected)};
}

// Each test gets its own scratch directory. Tests may point file elsewhere before reading, as the
// missing-file test does.
class ProfileRead : public ::testing::Test {
protected:
    ScratchDirectory dir;
    // Initialised after dir because members are built in declaration order; moving this line above
    // dir would join a path onto an unbuilt directory.
    fs::path file = dir / "read.inf";

    // The file, as an update reads it (steps 1 and 2).
    void Given(const std::string &bytes)
    {
        // Replaces the whole file, so each call starts from these bytes only, with nothing left
        // from an earlier case.
        WriteBytes(file, bytes);
        char profile[MAX_PATH];
        // An ASSERT here ends only this helper, not the test. The caller's reads then run against
        // whatever was last read.
        ASSERT_TRUE(LocateProfile(file.string().c_str(), profile, sizeof profile));
        ASSERT_TRUE(ReadProfile(profile));
    }

    // What the read copied before its terminator, into a buffer of its size
    // that it must not overrun. A value holds no NUL; a section listing ends
    // with two NULs, even when cut.
    std::string Copied(const Read &read)
    {
        // Filling with 'X' makes any byte the function did not write show up in the checks below,
        // such as a missing terminator.
        std::vector<char> buffer(read.size, 'X');
        std::string path = file.string();
        // The path string is kept in a local so its c_str() stays valid for the whole call.
        DWORD length = read.listing ? GetPrivateProfileSectionA(read.section, buffer.data(), read.size, path.c_str())
                                    : GetPrivateProfileStringA(read.section, read.key, read.fallback, buffer.data(),
                                                               read.size, path.c_str());
        // The reported length must leave room for the terminator inside the buffer.
        EXPECT_LT(length, read.size);
        EXPECT_EQ(buffer[length], '\0');
        // Only a single value is checked for an inner NUL. Key lists and listings hold NULs
        // between their names by design.
        if (read.key != NULL) {
            EXPECT_EQ(length, strlen(buffer.data()));
        }
        // A listing cut mid-entry needs a second NUL after the first. For "ab=1\0cd=2" with size
        // 11, length is 9, so buffer[9] and buffer[10] must both be NUL. If the copy already ends
        // in a NUL, buffer[length] makes the pair. With size 2 and length 0, buffer[1] is checked.
        if (read.listing && length + 1 < read.size && (length == 0 || buffer[length - 1] != '\0')) {
            EXPECT_EQ(buffer[length + 1], '\0');
        }
        // Built with an explicit length so embedded NULs of key lists and listings are kept for
        // the comparison.
        return std::string(buffer.data(), length);
    }
    void Expect(const Read &read)
    {
        // Labels a failure with the section, key and buffer size, since many reads share one test.
        const char *what = read.listing ? "listing" : read.key != NULL ? read.key : "key list";
        EXPECT_EQ(Copied(read), read.expected) << "[" << read.section << "] " << what << ", buffer of " << read.size;
    }
};

// Sections far apart that end their lines differently.
std::string SectionsWithTheirOwnLineEndings()
{
    // Each filler becomes one long comment line (it follows ';'), so the sections lie about 100000
    // bytes apart without adding keys.
    std::string filler(100000, 'x');
    // [A] uses "\n", [B] bare "\r" and [C] "\r\n". The file has no final line ending, so k6 ends
    // at end of file.
    return "[A]\nk1=1\nk2=2\n;" + filler + "\n[B]\rk3=3\rk4=4\r;" + filler + "\r[C]\r\nk5=5\r\nk6=6";
}

std::string ManySections()
{
    std::string bytes;
    // Sections Section0 to Section19999, each with value set to its own number; the reads probe
    // both ends, the middle and names just outside.
    for (int i = 0; i < 20000; i++)
        bytes += "[Section" + std::to_string(i) + "]\r\nvalue=" + std::to_string(i) + "\r\n";
    return bytes;
}

TEST_F(ProfileRead, ReadsGiveWhatTheWin32FunctionsGive)
{
    struct Case {
        const char *what;
        std::string bytes;
        std::vector<Read> reads;
        // Set only for cases where the real functions under Wine differ; the loop skips those
        // cases on Windows.
        const char *notOnWindows = nullptr;  // why the Win32 functions under Wine give otherwise
    };
    // Each case's reads run against that case's bytes alone, since the loop calls Given anew per
    // case.
    const Case cases[] = {
        {"names match ignoring ASCII case and surrounding blanks",
         "[ Services ]\r\n  MSEMS  =  Microsoft Exchange  \r\n\tOther\t=\tx\r\n",
         {Value("services", "msems", "Microsoft Exchange"), Value("SERVICES", " other ", "x"),
          Keys("Services", Literal("MSEMS\0Other\0"))}},
        {"control blanks are white space but not non-ASCII ones",
         "[S]\n\va=\v1\v\n\fb=\f2\f\n\x1a" "c=\x1a" "3\x1a\n\xa0" "d=4\n\x1a[T]\nk=v\n",
         {Value("S", "a", "1"), Value("S", "b", "2"), Value("S", "c", "3"), Value("S", "d", ""),
          Value("S", "\xa0" "d", "4"), Value("T", "k", "v")}},
        {"one pair of enclosing quotes is removed",
         "[S]\nq= \"quoted value\" \nopen=\"only\nlone=\"\nempty=\"\"\ntwice=\"\"x\"\"\ninner=\"x\" y\n"
         "single=' x '\nmixed='x\"\n",
         {Value("S", "q", "quoted value"), Value("S", "open", "\"only"), Value("S", "lone", "\""),
          Value("S", "empty", ""), Value("S", "twice", "\"x\""), Value("S", "inner", "\"x\" y"),
          Value("S", "single", " x "), Value("S", "mixed", "'x\"")}},
        {"quotes go only when the value ends before a NUL byte", Literal("[S]\nnul=\"a\0b\"\n"),
         {Value("S", "nul", "\"a")}},
        // The Win32 functions copy what follows the opening quote, then drop
        // the last byte copied when the buffer holds at least that many bytes.
        {"a quoted value cut by the buffer loses one more byte when almost fitting", "[S]\nk=\"abc\"\n",
         {Value("S", "k", "abc", "", 5), Value("S", "k", "ab", "", 4), Value("S", "k", "ab", "", 3),
          Value("S", "k", "a", "", 2), Value("S", "absent", "ab", "'abc'", 4)}},
        {"a value keeps further equals signs", "[S]\nk = a = b \n", {Value("S", "k", "a = b")}},
        {"comments are not listed but read by name", "[S]\n;c=1\n\t; spaced=2\n#h=3\nk=4\n",
         {Keys("S", Literal("#h\0k\0")), Value("S", ";c", "1")}},
        {"lines without equals are not keys", "[S]\nbare\n[Open\nk=v\n[Empty]\njust text\n; comment\n\n",
         {Keys("S", Literal("k\0")),  // "[Open" is no header: k stays in S
          Value("S", "k", "v"), Value("Open", "k", ""), Keys("Empty", "")}},
        {"a line holding only a name reads as missing", "[S]\nbare\nbare=later\n;note\nk=v\n",
         {Value("S", "bare", "fallback", "fallback"),  // the later line is hidden
          Value("S", ";note", "fallback", "fallback"), Keys("S", Literal("bare\0k\0"))}},
        // A list that starts with an empty name would look empty to its
        // readers: the default comes instead.
        {"empty key names are listed", "[S]\nk=1\n=x\nm=2\n[First]\n = y\nk=1\n",
         {Keys("S", Literal("k\0\0m\0")), Value("S", "", "x"), Keys("First", "d", "d"), Value("First", "k", "1")}},
        {"an empty name after another is listed too", "[S]\nk=1\n=x\n\n=y\nm=2\n", {Keys("S", Literal("k\0\0\0m\0"))},
         "Wine drops an entry with an empty name that follows another one, even across blank lines"},
        {"a key list that shows no name gives the default", "[S]\nk=v\n[Empty]\n; comment\nbare\n",
         {Keys("Empty", "dflt", "dflt"),
          Keys("Absent", "  \"d\"  ", "  \"d\"  "),  // spaces kept here, so the quotes too
          Keys("Absent", "d", "\"d\""), Keys("Absent", "", NULL),
          Keys("S", "d", "dflt", 2)}},  // the list cut to nothing
        {"a key list matches the section name untrimmed", "[ S ]\nk=v\n",
         {Keys("S", Literal("k\0")), Keys(" S", "d", "d"), Keys("S\t", ""),
          Value(" S\t", "k", "v")}},  // a key's read trims it
        {"a key list fits only with a byte to spare", "[S]\nab=1\ncd=2\n",
         {Keys("S", Literal("ab\0cd\0"), "", 8), Keys("S", Literal("ab\0cd"), "", 7),  // size - 2: cut
          Keys("S", Literal("ab\0c"), "", 6)}},
        {"a section listing shows every entry but comments and blank lines",
         "[S]\r\n;c=1\r\n\t; spaced=2\r\n#h=3\r\nbare \r\n\r\n  k  =  v w  \r\nempty=\r\n = y\r\nq=\"quoted\"\r\n"
         "[T]\r\n; only\r\n\r\n",
         {Listing("S", Literal("#h=3\0bare\0k=v w\0empty=\0=y\0q=\"quoted\"\0")), Listing("T", "")}},
        // A name starting with a NUL byte is an empty name; without "=" it is
        // not listed at all.
        {"a section listing shows entries that the key list hides",
         Literal("[MSEMS]\r\n=stray\r\nPR_SERVICE_DLL_NAME=custom.dll\r\n[N]\r\n\0abc=1\r\n\0only\r\nk=a\0b\r\n"),
         {Keys("MSEMS", ""), Listing("MSEMS", Literal("=stray\0PR_SERVICE_DLL_NAME=custom.dll\0")),
          Listing("N", Literal("=1\0k=a\0"))}},
        {"a section listing is of the first section matched untrimmed",
         "[ S ]\r\nk=v\r\n[T]\r\nt=1\r\n[s]\r\nb=2\r\ntop=1\r\n",
         {Listing("s", Literal("k=v\0")), Listing(" S", ""), Listing("Absent", "")}},
        {"a section listing that does not fit is cut to size - 2", "[S]\r\nab=1\r\ncd=2\r\n",
         {Listing("S", Literal("ab=1\0cd=2\0"), 12), Listing("S", Literal("ab=1\0cd=2"), 11),
          Listing("S", Literal("ab=1\0cd"), 9), Listing("S", Literal("ab=1\0"), 7), Listing("S", "a", 3),
          Listing("S", "", 2)}},
        {"a header ends at the last closing bracket", "[A]b]trailing\nk=1\n  [C] text\nk=2\n",
         {Value("A]b", "k", "1"), Value("A", "k", ""), Value("C", "k", "2")}},
        // A byte-order mark counts only at the very start of the file.
        {"a header needs a bracket first on its line",
         "k=[Not]\n  [Indented]\nx=1\n\t\x1a[Tabbed]\ry=2\nkey[Not]=3\n;[Commented]\nz=4\n\xEF\xBB\xBF[Mark]\nm=5\n",
         {Value("", "k", "[Not]"), Value("Indented", "x", "1"), Value("Tabbed", "y", "2"),
          Value("Tabbed", "key[Not]", "3"), Value("Tabbed", "z", "4"), Keys("Not", ""), Keys("Commented", ""),
          Keys("Mark", ""), Value("Tabbed", "\xEF\xBB\xBF[Mark]", ""), Value("Tabbed", "m", "5")}},
        {"each section keeps its own line endings", SectionsWithTheirOwnLineEndings(),
         {Value("A", "k2", "2"), Value("B", "k3", "3"), Value("B", "k4", "4"), Value("C", "k6", "6"),
          Keys("B", Literal("k3\0k4\0"))}},
        {"each of many sections is found by its name", ManySections(),
         {Value("SECTION0", "value", "0"), Value("SECTION1", "value", "1"), Value("SECTION9999", "value", "9999"),
          Value("SECTION12345", "value", "12345"), Value("SECTION19999", "value", "19999"),
          Keys("Section20000", ""), Keys("Section", "")}},
        {"the first section and the first key win", "[S]\nk=first\nK=second\n[T]\n[s]\nk=third\nonly=x\n",
         {Value("S", "k", "first"), Keys("S", Literal("k\0K\0")), Value("S", "only", "")}},
        {"lines before the first header belong to the nameless section", "top=1\n[S]\nk=v\n[]\nx=2\n",
         {Value("S", "top", ""), Value("", "top", "1"), Value("", "x", "")}},
        {"all line endings and a byte-order mark", "\xEF\xBB\xBF[A]\rk1=1\r[B]\nk2=2\r\n[C]\r\n\r\nk3=3",
         {Value("A", "k1", "1"), Value("B", "k2", "2"), Value("C", "k3", "3")}},
        {"names and values end at a NUL byte", Literal("[N]\nn=ab\0cd\nk\0x=3\nm=after\n[S\0]\nz=1\n"),
         {Value("N", "n", "ab"), Value("N", "k", "3"), Value("N", "m", "after"), Value("S", "z", "1")}},
        // Trailing spaces go first, then one pair of enclosing quotes.
        {"missing values give the default", "[S]\nk=v\n",
         {Value("S", "absent", "  fallback", "  fallback  "), Value("S", "absent", "q", "\"q\"  "),
          Value("S", "absent", "q", "'q'"), Value("S", "absent", " \"q\"", " \"q\""),
          Value("S", "absent", "\"q", "\"q"), Value("Absent", "k", "", NULL), Keys("Absent", "")}},
        {"a UTF-8 file gives its own bytes", "\xEF\xBB\xBF[\xC3\x89t\xC3\xA9]\nk=\xE2\x82\xAC \xC3\xA9\n",
         {Value("\xC3\x89t\xC3\xA9", "k", "\xE2\x82\xAC \xC3\xA9")},
         "the Win32 functions give a UTF-8 file's text in the ANSI code page"},
        {"only ASCII letters match in either case", "[\xC9t\xE9]\nk=1\n\xC9=2\n",
         {Value("\xC9T\xE9", "K", "1", "d"), Value("\xE9t\xE9", "k", "d", "d"), Value("\xC9t\xE9", "\xE9", "d", "d")}},
    };
    for (const Case &c : cases) {
        // Tags every failure below with the case's description.
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        if (c.notOnWindows != nullptr) {
            // The skip is printed so a run on Windows shows which cases were not compared.
            std::cout << "skipped, " << c.notOnWindows << ": " << c.what << "\n";
            continue;
        }
#endif
        // An ASSERT failing inside Given does not stop the loop; the reads still run, and their
        // failures carry the case's trace.
        Given(c.bytes);
        for (const Read &read : c.reads)
            Expect(read);
    }
}

TEST_F(ProfileRead, MissingOrUnreadableFileReadsAsEmpty)
{
    // No Given here: the file never exists, so the read must give the default "d".
    file = dir / "absent.inf";
    Expect(Value("S", "k", "d", "d"));
    // The scratch directory itself, a path that exists but is no file, reads as an empty file: an
    // empty value and an empty key list.
    file = dir.Path();
    Expect(Value("S", "k", ""));
    Expect(Keys("S", ""));
}

TEST_F(ProfileRead, ResultsAreCutToTheBuffer)
{
#ifdef _WIN32
    // Wine differs here, as the skip message says, so this test runs only on the POSIX layer.
    GTEST_SKIP() << "Wine leaves the last byte of a cut key list as it was";
#endif
    Given("[S]\nk=verylongvalue\nk1=1\nK2=2\n");
    char buffer[8];
    // "verylongvalue" into 5 bytes: four bytes fit before the terminator, so "very" and a length
    // of 4, that is size - 1.
    EXPECT_EQ(GetPrivateProfileStringA("S", "k", "", buffer, 5, file.string().c_str()), 4u);
    EXPECT_STREQ(buffer, "very");
    // A one-byte buffer holds only the terminator, so nothing is copied and 0 comes back.
    EXPECT_EQ(GetPrivateProfileStringA("S", "k", "", buffer, 1, file.string().c_str()), 0u);
    // Size 0: the function must write nothing, and still return 0.
    EXPECT_EQ(GetPrivateProfileStringA("S", "k", "", buffer, 0, file.string().c_str()), 0u);
    // A cut list still ends with two NULs and reports size - 2.
    memset(buffer, 'X', sizeof buffer);
    // Names k, k1 and K2 into 7 bytes: "k\0k1\0" takes 5, the final two bytes are both NUL, K2 is
    // dropped, and 5 (size - 2) is returned.
    EXPECT_EQ(GetPrivateProfileStringA("S", NULL, "", buffer, 7, file.string().c_str()), 5u);
    EXPECT_EQ(std::string(buffer, 7), Literal("k\0k1\0\0\0"));
    // Size 2 leaves room for no name, so the result is 0 and an empty list starting with NUL.
    EXPECT_EQ(GetPrivateProfileStringA("S", NULL, "", buffer, 2, file.string().c_str()), 0u);
    EXPECT_EQ(buffer[0], '\0');
}

TEST_F(ProfileRead, ChangesOnDiskAreSeenByLaterReads)
{
    Given("[S]\nk=old\n");
    Expect(Value("S", "k", "old"));
    // Rewrites the file with a longer value and reads it again through Given. The read must then
    // give the new bytes, not a value held from the first read.
    Given("[S]\nk=newer value\n");
    Expect(Value("S", "k", "newer value"));
}

}  // namespace
