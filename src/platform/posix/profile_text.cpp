// A profile's text in memory on POSIX, read the way the Win32 profile
// functions read a file (platform/profile_rules.h) and edited without
// touching any byte that an edit does not replace; and the Win32 functions'
// reads over it.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "platform/profile.h"
#include "platform/profile_rules.h"
#include "platform/posix/update.h"

static const size_t CHECKPOINT_EVERY = 256;
static const size_t FROM_FILE = (size_t)-1;

// ---- The sections and their index -----------------------------------------

// Sixteen bits of a hash of the name's lower-case form (FNV-1a).
static uint16_t Fingerprint(const char *Name, size_t Length)
{
    uint32_t Hash = 2166136261u;
    for (size_t i = 0; i < Length; i++)
        Hash = (Hash ^ (unsigned char)LowerAscii(Name[i])) * 16777619u;
    return (uint16_t)(Hash ^ Hash >> 16);
}

// A header line of the file, and the name of the section it starts.
typedef struct {
    size_t Begin;
    size_t End;  // where the next line starts
    const char *Name;
    size_t NameLength;
} HEADER;

// The first header line at or after `From`, a line's start. Only a line
// whose first non-blank byte is "[" can be one: the search jumps from one
// "[" to the next.
static BOOL NextHeader(const PROFILE_TEXT *Text, size_t From, HEADER *Header)
{
    const char *Bytes = Text->Bytes;
    for (size_t Position = From; Position < Text->Length;) {
        size_t Bracket = Position;
        if (Bytes[Position] != '[') {
            const char *Found = (const char *)memchr(Bytes + Position, '[', Text->Length - Position);
            if (Found == NULL)
                return FALSE;
            Bracket = (size_t)(Found - Bytes);
        }
        size_t LineBegin = Bracket;
        while (LineBegin > Position && IsProfileBlank(Bytes[LineBegin - 1]))
            LineBegin--;
        size_t TextEnd;
        Header->End = NextProfileLine(Bytes, Text->Length, Bracket, &TextEnd);
        Header->Begin = LineBegin;
        if ((LineBegin == Position || IsProfileLineBreak(Bytes[LineBegin - 1])) &&
            ProfileHeaderName(Bytes + Bracket, TextEnd - Bracket, &Header->Name, &Header->NameLength))
            return TRUE;
        Position = Header->End;
    }
    return FALSE;
}

void *AllocateText(size_t Size)
{
    const size_t HUGE_PAGE = (size_t)2 << 20;
    void *Block = NULL;
    if (Size < HUGE_PAGE)
        return malloc(Size);
    if (posix_memalign(&Block, HUGE_PAGE, Size) != 0)
        return NULL;
    madvise(Block, Size, MADV_HUGEPAGE);  // a hint: failure is harmless
    return Block;
}

void FreeText(PROFILE_TEXT *Text)
{
    for (size_t e = 0; e < Text->EditCount; e++) {
        for (size_t a = 0; a < Text->Edits[e].AddedCount; a++)
            free(Text->Edits[e].Added[a].Text);
        free(Text->Edits[e].Added);
        free(Text->Edits[e].Replacement);
    }
    free(Text->Edits);
    free(Text->Checkpoints);
    free(Text->Fingerprints);
    free(Text->Bytes);
    memset(Text, 0, sizeof *Text);
}

BOOL IndexText(PROFILE_TEXT *Text, char *Bytes, size_t Length)
{
    memset(Text, 0, sizeof *Text);
    Text->Bytes = Bytes;
    Text->Length = Length;
    Text->Start = ProfileTextStart(Bytes, Length);
    // New lines end as the first line does, by default with CRLF. The first
    // line may be the whole file: its break is found with memchr.
    const char *Lines = Bytes + Text->Start, *End = Bytes + Length;
    const char *Lf = (const char *)memchr(Lines, '\n', (size_t)(End - Lines));
    const char *Cr = (const char *)memchr(Lines, '\r', (size_t)((Lf != NULL ? Lf : End) - Lines));
    strcpy(Text->Eol, Cr == NULL && Lf != NULL ? "\n" : Cr == NULL || (Cr + 1 < End && Cr[1] == '\n') ? "\r\n" : "\r");
    // Room for as many sections as the file could hold, a header being at
    // least three bytes: pages never used cost nothing.
    size_t Most = (Length - Text->Start) / 3 + 2;
    Text->Fingerprints = (uint16_t *)AllocateText(Most * sizeof *Text->Fingerprints);
    Text->Checkpoints = (size_t *)malloc((Most / CHECKPOINT_EVERY + 1) * sizeof *Text->Checkpoints);
    if (Text->Fingerprints == NULL || Text->Checkpoints == NULL) {
        FreeText(Text);
        return FALSE;
    }
    Text->Fingerprints[Text->Sections++] = Fingerprint("", 0);
    Text->Checkpoints[0] = Text->Start;
    HEADER Header;
    for (size_t From = Text->Start; NextHeader(Text, From, &Header); From = Header.End) {
        if (Text->Sections % CHECKPOINT_EVERY == 0)
            Text->Checkpoints[Text->Sections / CHECKPOINT_EVERY] = Header.Begin;
        Text->Fingerprints[Text->Sections++] = Fingerprint(Header.Name, Header.NameLength);
    }
    return TRUE;
}

// The first of the file's sections from `From` on whose fingerprint is
// `Wanted`, or Sections. Blocks of 32 are compared without a branch between
// them, which compilers turn into a few vector instructions.
static size_t FindFingerprint(const PROFILE_TEXT *Text, size_t From, uint16_t Wanted)
{
    const uint16_t *Fingerprints = Text->Fingerprints;
    size_t i = From;
    for (; i + 32 <= Text->Sections; i += 32) {
        uint16_t Any = 0;
        for (size_t j = 0; j < 32; j++)
            Any |= (uint16_t) - (Fingerprints[i + j] == Wanted);
        if (Any != 0)
            break;
    }
    while (i < Text->Sections && Fingerprints[i] != Wanted)
        i++;
    return i;
}

// The header of the file's section `Index` ([0]: none, before the first
// header), found by walking from the nearest checkpoint, or from where the
// walk stands when that is nearer.
typedef struct {
    size_t Index;  // FROM_FILE: nowhere yet
    HEADER Header;
} HEADER_WALK;

static void WalkTo(const PROFILE_TEXT *Text, size_t Index, HEADER_WALK *Walk)
{
    size_t Checkpoint = Index / CHECKPOINT_EVERY * CHECKPOINT_EVERY;
    if (Walk->Index == FROM_FILE || Walk->Index > Index || Walk->Index < Checkpoint) {
        size_t Begin = Text->Checkpoints[Index / CHECKPOINT_EVERY];
        Walk->Index = Checkpoint;
        Walk->Header = {Begin, Begin, "", 0};
        if (Checkpoint != 0)
            NextHeader(Text, Begin, &Walk->Header);
    }
    for (; Walk->Index < Index; Walk->Index++)
        NextHeader(Text, Walk->Header.End, &Walk->Header);
}

// A section: of the file, from its header line (none for the lines before
// the first header) up to the next header; or added, its lines all added
// at the end of the text from its header on.
typedef struct {
    size_t Begin;
    size_t HeaderEnd;  // after the header line; Begin when there is none
    size_t End;
    size_t AddedHeader;  // an added section's header among the lines added at the end; FROM_FILE for the file's
} TEXT_SECTION;

// The first edit at or after `Offset`; EditCount when there is none.
static size_t FirstEditFrom(const PROFILE_TEXT *Text, size_t Offset)
{
    size_t i = 0;
    while (i < Text->EditCount && Text->Edits[i].Offset < Offset)
        i++;
    return i;
}

// The edit at `Offset`, NULL when there is none.
static const TEXT_EDIT *EditAt(const PROFILE_TEXT *Text, size_t Offset)
{
    size_t i = FirstEditFrom(Text, Offset);
    return i < Text->EditCount && Text->Edits[i].Offset == Offset ? &Text->Edits[i] : NULL;
}

// The edit at `Offset`, made where there is none; NULL without the memory.
static TEXT_EDIT *MakeEdit(PROFILE_TEXT *Text, size_t Offset)
{
    size_t i = FirstEditFrom(Text, Offset);
    if (i < Text->EditCount && Text->Edits[i].Offset == Offset)
        return &Text->Edits[i];
    TEXT_EDIT *Edits = (TEXT_EDIT *)realloc(Text->Edits, (Text->EditCount + 1) * sizeof *Edits);
    if (Edits == NULL)
        return NULL;
    memmove(Edits + i + 1, Edits + i, (Text->EditCount - i) * sizeof *Edits);
    memset(&Edits[i], 0, sizeof Edits[i]);
    Edits[i].Offset = Offset;
    Text->Edits = Edits;
    Text->EditCount++;
    return &Edits[i];
}

// The first section of the name: of the file, else added.
static BOOL FindSection(const PROFILE_TEXT *Text, const char *Name, size_t Length, TEXT_SECTION *Section)
{
    // A section is added only where the file has none of its name: those
    // are looked at first, as they cost nothing.
    const TEXT_EDIT *AtEnd = EditAt(Text, Text->Length);
    for (size_t Slot = 0; AtEnd != NULL && Slot < AtEnd->AddedCount; Slot++) {
        const ADDED_LINE *Line = &AtEnd->Added[Slot];
        if (Line->Header && SameProfileName(Line->Text + 1, Line->Length - 2, Name, Length)) {
            *Section = {Text->Length, Text->Length, Text->Length, Slot};
            return TRUE;
        }
    }
    uint16_t Wanted = Fingerprint(Name, Length);
    HEADER_WALK Walk = {FROM_FILE, {}};
    for (size_t i = FindFingerprint(Text, 0, Wanted); i < Text->Sections; i = FindFingerprint(Text, i + 1, Wanted)) {
        WalkTo(Text, i, &Walk);
        if (SameProfileName(Walk.Header.Name, Walk.Header.NameLength, Name, Length)) {
            HEADER Next;
            size_t End = NextHeader(Text, Walk.Header.End, &Next) ? Next.Begin : Text->Length;
            *Section = {Walk.Header.Begin, Walk.Header.End, End, FROM_FILE};
            return TRUE;
        }
    }
    return FALSE;
}

// ---- The lines of a section, edits applied ----------------------------------

// A line of the edited text.
typedef struct {
    const char *Text;  // without its line break
    size_t Length;
    const char *Eol;  // empty for a last line without one
    size_t EolLength;
    size_t Offset;  // a line of the file: where it starts; an added one: its edit's offset
    size_t Slot;    // an added line: its place among its edit's; FROM_FILE for a line of the file
    size_t End;     // a line of the file: where the next starts
} TEXT_LINE;

typedef struct {
    size_t Position;  // the next line of the file
    size_t End;       // where the section's lines end
    size_t Edit;      // the first edit at or after Position
    size_t Slot;      // the next line added before the line at Position
} LINE_WALK;

static void StartLineWalk(const PROFILE_TEXT *Text, const TEXT_SECTION *Section, LINE_WALK *Walk)
{
    Walk->Position = Section->HeaderEnd;
    Walk->End = Section->End;
    Walk->Edit = FirstEditFrom(Text, Walk->Position);
    Walk->Slot = Section->AddedHeader == FROM_FILE ? 0 : Section->AddedHeader + 1;
}

static TEXT_LINE AddedLine(const TEXT_EDIT *Edit, size_t Slot)
{
    const ADDED_LINE *Added = &Edit->Added[Slot];
    const char *Eol = Added->Text + Added->Length;
    return {Added->Text, Added->Length, Eol, strlen(Eol), Edit->Offset, Slot, Edit->Offset};
}

static TEXT_LINE FileLine(const PROFILE_TEXT *Text, size_t Begin, size_t End)
{
    size_t TextEnd;
    size_t Next = NextProfileLine(Text->Bytes, End, Begin, &TextEnd);
    return {Text->Bytes + Begin, TextEnd - Begin, Text->Bytes + TextEnd, Next - TextEnd, Begin, FROM_FILE, Next};
}

// The section's next line after its header: the lines added before a line
// of the file come before it, and those added after its last one at its
// end. FALSE after the last.
static BOOL NextLine(const PROFILE_TEXT *Text, LINE_WALK *Walk, TEXT_LINE *Line)
{
    const TEXT_EDIT *Edit = Walk->Edit < Text->EditCount ? &Text->Edits[Walk->Edit] : NULL;
    BOOL Edited = Edit != NULL && Edit->Offset == Walk->Position;
    if (Edited && Walk->Slot < Edit->AddedCount) {
        // At the end: a section added after this one starts.
        if (Edit->Added[Walk->Slot].Header)
            return FALSE;
        *Line = AddedLine(Edit, Walk->Slot++);
        return TRUE;
    }
    if (Walk->Position >= Walk->End)
        return FALSE;
    *Line = FileLine(Text, Walk->Position, Walk->End);
    if (Edited && Edit->Replacement != NULL) {
        Line->Text = Edit->Replacement;
        Line->Length = Edit->ReplacementLength;
    }
    Walk->Position = Line->End;
    if (Edited)
        Walk->Edit++;
    Walk->Slot = 0;
    return TRUE;
}

// The header line of a section; for the lines before the first header, an
// empty line just before them.
static TEXT_LINE HeaderLine(const PROFILE_TEXT *Text, const TEXT_SECTION *Section)
{
    if (Section->AddedHeader != FROM_FILE)
        return AddedLine(EditAt(Text, Text->Length), Section->AddedHeader);
    if (Section->HeaderEnd == Section->Begin)
        return {Text->Bytes + Section->Begin, 0, "", 0, Section->Begin, FROM_FILE, Section->Begin};
    // Edits never touch a header line: it is read where it stands.
    return FileLine(Text, Section->Begin, Section->End);
}

// The line of `Key` in the section, if it has one: its first key or comment
// of that name. `LastKey` receives the line after which a new key goes: the
// section's last key, before the comments and blank lines that end it.
static BOOL FindKey(const PROFILE_TEXT *Text, const TEXT_SECTION *Section, const char *Key, size_t KeyLength,
                    TEXT_LINE *Found, TEXT_LINE *LastKey)
{
    *LastKey = HeaderLine(Text, Section);
    LINE_WALK Walk;
    StartLineWalk(Text, Section, &Walk);
    while (NextLine(Text, &Walk, Found)) {
        // A section may hold many lines, and only one whose first byte is
        // the key's can name it: the others are told from their first bytes,
        // as not blank, a comment or a header make a key.
        const char *First = Found->Text;
        size_t Length = Found->Length;
        TrimProfileBlanks(&First, &Length);
        if (Length > 0 && KeyLength > 0 && LowerAscii(First[0]) != LowerAscii(Key[0])) {
            if (First[0] != ';' && !(First[0] == '[' && ProfileHeaderClose(First, Length) != 0))
                *LastKey = *Found;
            continue;
        }
        PROFILE_LINE Read = ClassifyProfileLine(Found->Text, Found->Length);
        BOOL IsKey = IsProfileKey(Read.Kind);
        if ((IsKey || Read.Kind == PROFILE_LINE_COMMENT) && SameProfileName(Read.Name, Read.NameLength, Key, KeyLength))
            return TRUE;
        if (IsKey)
            *LastKey = *Found;
    }
    return FALSE;
}

// ---- Edits ------------------------------------------------------------------

// A new line of malloc's: three parts joined, then `Eol`.
static char *Joined(const char *A, size_t ALength, const char *B, size_t BLength, const char *C, size_t CLength,
                    const char *Eol, size_t EolLength)
{
    char *Line = (char *)malloc(ALength + BLength + CLength + EolLength + 1);
    if (Line == NULL)
        return NULL;
    memcpy(Line, A, ALength);
    memcpy(Line + ALength, B, BLength);
    memcpy(Line + ALength + BLength, C, CLength);
    memcpy(Line + ALength + BLength + CLength, Eol, EolLength);
    Line[ALength + BLength + CLength + EolLength] = '\0';
    return Line;
}

// Puts a line (taken, of Joined's) among the lines added at `Offset`, at
// `Slot`; FALSE (ENOMEM) when it cannot.
static BOOL AddLine(PROFILE_TEXT *Text, size_t Offset, size_t Slot, char *Line, size_t Length, BOOL Header)
{
    TEXT_EDIT *Edit = Line != NULL ? MakeEdit(Text, Offset) : NULL;
    size_t Size = Edit != NULL ? (Edit->AddedCount + 1) * sizeof(ADDED_LINE) : 0;
    ADDED_LINE *Added = Edit != NULL ? (ADDED_LINE *)realloc(Edit->Added, Size) : NULL;
    if (Added == NULL) {
        free(Line);
        return FailWith(ENOMEM);
    }
    memmove(Added + Slot + 1, Added + Slot, (Edit->AddedCount - Slot) * sizeof *Added);
    Added[Slot] = {Line, Length, Header};
    Edit->Added = Added;
    Edit->AddedCount++;
    return TRUE;
}

// Gives the key's line the value, the line's name, blanks and line break
// kept; `Changed` tells whether its text changed.
static BOOL ReplaceValue(PROFILE_TEXT *Text, const TEXT_LINE *Line, const char *Value, BOOL *Changed)
{
    PROFILE_LINE Read = ClassifyProfileLine(Line->Text, Line->Length);
    size_t Kept = Read.HasValue ? (size_t)(Read.Value - Line->Text) : Line->Length;
    while (!Read.HasValue && Kept > 0 && IsProfileBlank(Line->Text[Kept - 1]))
        Kept--;
    const char *Equals = Read.HasValue ? "" : "=";
    size_t ValueLength = strlen(Value), Length = Kept + strlen(Equals) + ValueLength;
    *Changed = Length != Line->Length || memcmp(Line->Text + Kept, Equals, strlen(Equals)) != 0 ||
               memcmp(Line->Text + Kept + strlen(Equals), Value, ValueLength) != 0;
    if (!*Changed)
        return TRUE;
    BOOL FromFile = Line->Slot == FROM_FILE;
    char *New = Joined(Line->Text, Kept, Equals, strlen(Equals), Value, ValueLength, Line->Eol,
                       FromFile ? 0 : Line->EolLength);
    TEXT_EDIT *Edit = New != NULL ? MakeEdit(Text, Line->Offset) : NULL;
    if (Edit == NULL) {
        free(New);
        return FailWith(ENOMEM);
    }
    char **Old = FromFile ? &Edit->Replacement : &Edit->Added[Line->Slot].Text;
    free(*Old);
    *Old = New;
    if (FromFile) {
        Edit->ReplacementLength = Length;
        Edit->ReplacedEnd = Line->End - Line->EolLength;
    } else {
        Edit->Added[Line->Slot].Length = Length;
    }
    return TRUE;
}

// Adds the line `Key`=`Value` after the line `After`, ended as the file's
// lines are: unless that is a lone CR followed by the LF of a blank line,
// which one CRLF would take the place of. The line before then ends with an
// LF, and so does the new one.
static BOOL InsertAfter(PROFILE_TEXT *Text, const TEXT_LINE *After, const char *Key, size_t KeyLength,
                        const char *Value)
{
    BOOL FromFile = After->Slot == FROM_FILE;
    size_t Offset = FromFile ? After->End : After->Offset;
    size_t Slot = FromFile ? 0 : After->Slot + 1;
    const TEXT_EDIT *Edit = EditAt(Text, Offset);
    const char *Eol = Text->Eol;
    size_t EolLength = strlen(Eol);
    if (strcmp(Text->Eol, "\r") == 0 && Slot == (Edit != NULL ? Edit->AddedCount : 0) && Offset < Text->Length &&
        Text->Bytes[Offset] == '\n' && After->EolLength > 0) {
        Eol = After->Eol;
        EolLength = After->EolLength;
    }
    return AddLine(Text, Offset, Slot, Joined(Key, KeyLength, "=", 1, Value, strlen(Value), Eol, EolLength),
                   KeyLength + 1 + strlen(Value), FALSE);
}

BOOL SetTextValue(PROFILE_TEXT *Text, const char *Section, const char *Key, const char *Value, BOOL *Changed)
{
    size_t NameLength = strlen(Section), KeyLength = strlen(Key);
    TrimProfileBlanks(&Section, &NameLength);
    TrimProfileBlanks(&Key, &KeyLength);
    TEXT_SECTION Found;
    TEXT_LINE Line, LastKey;
    *Changed = TRUE;
    if (FindSection(Text, Section, NameLength, &Found)) {
        if (FindKey(Text, &Found, Key, KeyLength, &Line, &LastKey))
            return ReplaceValue(Text, &Line, Value, Changed);
        return InsertAfter(Text, &LastKey, Key, KeyLength, Value);
    }
    // A section the file lacks goes after its last line, after any added
    // before.
    const TEXT_EDIT *AtEnd = EditAt(Text, Text->Length);
    size_t Slot = AtEnd != NULL ? AtEnd->AddedCount : 0;
    size_t EolLength = strlen(Text->Eol);
    return AddLine(Text, Text->Length, Slot, Joined("[", 1, Section, NameLength, "]", 1, Text->Eol, EolLength),
                   NameLength + 2, TRUE) &&
           AddLine(Text, Text->Length, Slot + 1,
                   Joined(Key, KeyLength, "=", 1, Value, strlen(Value), Text->Eol, EolLength),
                   KeyLength + 1 + strlen(Value), FALSE);
}

BOOL WriteText(const PROFILE_TEXT *Text, int File)
{
    // The bytes read between the edits go out as they are. Lines added at
    // the end of a file whose last line has no line break start with one.
    BOOL Closed = Text->Length == Text->Start || IsProfileLineBreak(Text->Bytes[Text->Length - 1]);
    size_t Copied = 0;
    for (size_t e = 0; e < Text->EditCount; e++) {
        const TEXT_EDIT *Edit = &Text->Edits[e];
        if (!WriteAll(File, Text->Bytes + Copied, Edit->Offset - Copied))
            return FALSE;
        Copied = Edit->Offset;
        BOOL AfterTheLast = Edit->AddedCount > 0 && Edit->Offset == Text->Length;
        if (AfterTheLast && !Closed && !WriteAll(File, Text->Eol, strlen(Text->Eol)))
            return FALSE;
        for (size_t a = 0; a < Edit->AddedCount; a++) {
            if (!WriteAll(File, Edit->Added[a].Text, strlen(Edit->Added[a].Text)))
                return FALSE;
        }
        if (Edit->Replacement != NULL) {
            if (!WriteAll(File, Edit->Replacement, Edit->ReplacementLength))
                return FALSE;
            Copied = Edit->ReplacedEnd;
        }
    }
    return WriteAll(File, Text->Bytes + Copied, Text->Length - Copied);
}

// ---- The Win32 functions' reads -------------------------------------------

BOOL TextToRead(LPCSTR Path)
{
    if (!IsTheProfile(Path))
        return FALSE;
    if (Update.Text.Bytes == NULL && Update.ReadError == 0 && Update.ReadBefore)
        Update.ReadError = ReadTheFile();
    return TRUE;
}

// The text to read for `Path`: the profile's, where there is one.
static const PROFILE_TEXT *TextOf(LPCSTR Path)
{
    return TextToRead(Path) && Update.Text.Bytes != NULL ? &Update.Text : NULL;
}

static DWORD CopyString(const char *Text, size_t Length, LPSTR Buffer, DWORD Size)
{
    DWORD Copied = (DWORD)(Length < Size - 1 ? Length : Size - 1);
    memcpy(Buffer, Text, Copied);
    Buffer[Copied] = '\0';
    return Copied;
}

// A value or default as the Win32 functions copy it: one enclosed in a pair
// of double or single quotes loses them. They copy what follows the opening
// quote and then drop the last byte copied whenever the buffer holds at
// least as many bytes as that text: the closing quote, or, in a buffer one
// byte short, the value's own last byte.
static DWORD CopyValue(const char *Value, size_t Length, LPSTR Buffer, DWORD Size)
{
    if (!IsQuotedValue(Value, Length))
        return CopyString(Value, Length, Buffer, Size);
    DWORD Copied = CopyString(Value + 1, Length - 1, Buffer, Size);
    if (Size >= Length - 1 && Copied > 0)
        Buffer[--Copied] = '\0';
    return Copied;
}

// The default as the Win32 functions take it: for a key, without trailing
// spaces.
static DWORD CopyDefault(LPCSTR Default, BOOL ForKey, LPSTR Buffer, DWORD Size)
{
    const char *Text = Default != NULL ? Default : "";
    size_t Length = strlen(Text);
    while (ForKey && Length > 0 && Text[Length - 1] == ' ')
        Length--;
    return CopyValue(Text, Length, Buffer, Size);
}

// A list of strings, each ended by a NUL and the list by one more, filled
// in as it goes. As with Win32, a list fits only with a byte to spare; one
// that does not is cut to size - 2 bytes and still ends with two NULs.
typedef struct {
    LPSTR Buffer;
    DWORD Size;
    size_t Used;
    BOOL Cut;
} LIST;

// Adds bytes to the list; FALSE once it no longer fits.
static BOOL Append(LIST *List, const char *Bytes, size_t Length)
{
    size_t Room = List->Size > 2 ? List->Size - 2 : 0;
    size_t Taken = List->Cut ? 0 : Length < Room - List->Used ? Length : Room - List->Used;
    memcpy(List->Buffer + List->Used, Bytes, Taken);
    List->Used += Taken;
    List->Cut = List->Cut || Taken < Length;
    return !List->Cut;
}

static DWORD FinishList(LIST *List)
{
    List->Buffer[List->Used] = '\0';
    // A cut list, and an empty one, end with a second NUL too.
    if ((List->Cut || List->Used == 0) && List->Used + 1 < List->Size)
        List->Buffer[List->Used + 1] = '\0';
    return (DWORD)List->Used;
}

// Lists the entries of the section: every line but blank lines, comments
// and a line without "=" whose name is empty; with `Values`, as
// "name=value" or the bare name, else only the names of those with "=".
// Here the Win32 functions match the section's name as given, with no
// blanks trimmed.
static DWORD ListSection(LPCSTR Section, BOOL Values, LPSTR Buffer, DWORD Size, LPCSTR Path)
{
    LIST List = {Buffer, Size, 0, FALSE};
    const PROFILE_TEXT *Text = TextOf(Path);
    size_t NameLength = Section != NULL ? strlen(Section) : 0;
    BOOL Padded = NameLength > 0 && (IsProfileBlank(Section[0]) || IsProfileBlank(Section[NameLength - 1]));
    TEXT_SECTION Found;
    if (Text == NULL || Section == NULL || Padded || !FindSection(Text, Section, NameLength, &Found))
        return FinishList(&List);
    LINE_WALK Walk;
    StartLineWalk(Text, &Found, &Walk);
    TEXT_LINE Line;
    BOOL Fits = TRUE;
    while (Fits && NextLine(Text, &Walk, &Line)) {
        PROFILE_LINE Read = ClassifyProfileLine(Line.Text, Line.Length);
        if (!IsProfileKey(Read.Kind) || (!Read.HasValue && (Read.NameLength == 0 || !Values)))
            continue;
        Fits = Append(&List, Read.Name, Read.NameLength) &&
               (!Values || !Read.HasValue || (Append(&List, "=", 1) && Append(&List, Read.Value, Read.ValueLength))) &&
               Append(&List, "", 1);
    }
    return FinishList(&List);
}

DWORD GetPrivateProfileStringA(LPCSTR Section, LPCSTR Key, LPCSTR Default, LPSTR Buffer, DWORD Size, LPCSTR Path)
{
    if (Buffer == NULL || Size == 0)
        return 0;
    if (Section == NULL || Key == NULL) {
        DWORD Length = ListSection(Section, FALSE, Buffer, Size, Path);
        // A list that shows no name (none at all, an empty first name, or
        // cut to nothing) gives way to the default, as with Win32.
        return Buffer[0] == '\0' && Section != NULL ? CopyDefault(Default, FALSE, Buffer, Size) : Length;
    }
    const PROFILE_TEXT *Text = TextOf(Path);
    size_t NameLength = strlen(Section), KeyLength = strlen(Key);
    TrimProfileBlanks(&Section, &NameLength);
    TrimProfileBlanks(&Key, &KeyLength);
    TEXT_SECTION Found;
    TEXT_LINE Line, LastKey;
    if (Text != NULL && FindSection(Text, Section, NameLength, &Found) &&
        FindKey(Text, &Found, Key, KeyLength, &Line, &LastKey)) {
        PROFILE_LINE Read = ClassifyProfileLine(Line.Text, Line.Length);
        if (Read.HasValue)
            return CopyValue(Read.Value, Read.ValueLength, Buffer, Size);
    }
    return CopyDefault(Default, TRUE, Buffer, Size);
}

DWORD GetPrivateProfileSectionA(LPCSTR Section, LPSTR Buffer, DWORD Size, LPCSTR Path)
{
    if (Buffer == NULL || Size == 0)
        return 0;
    return ListSection(Section, TRUE, Buffer, Size, Path);
}
