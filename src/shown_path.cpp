#include "shown_path.h"

#include <stdio.h>
#include <string.h>

#ifndef _WIN32
// The length of the UTF-8 character at `Byte`, or 0 where its bytes are no
// valid UTF-8 (a lone continuation byte, a sequence cut short, an overlong
// form, a surrogate, beyond U+10FFFF).
static size_t Utf8Length(const unsigned char *Byte)
{
    unsigned char Lead = Byte[0];
    size_t Length = Lead < 0x80 ? 1 : Lead >= 0xC2 && Lead <= 0xDF ? 2 : Lead >= 0xE0 && Lead <= 0xEF ? 3
                                  : Lead >= 0xF0 && Lead <= 0xF4 ? 4 : 0;
    // The second byte's range narrows where the lead alone does not decide.
    unsigned char Low = Lead == 0xE0 ? 0xA0 : Lead == 0xF0 ? 0x90 : 0x80;
    unsigned char High = Lead == 0xED ? 0x9F : Lead == 0xF4 ? 0x8F : 0xBF;
    for (size_t i = 1; i < Length; i++) {
        if (Byte[i] < (i == 1 ? Low : 0x80) || Byte[i] > (i == 1 ? High : 0xBF))
            return 0;
    }
    return Length;
}
#endif

// How many bytes at `Byte` make one character as the terminal reads them,
// and whether it is shown escaped: a control character (C0, DEL; C1 where the
// character set is not UTF-8, U+0080-U+009F in UTF-8), in UTF-8 one of the
// bidirectional embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069), which reorder what the line shows, and a byte that is no
// UTF-8 there. Windows builds print their ANSI code page, where bytes from
// 0x80 on are characters.
static size_t CharacterAt(const unsigned char *Byte, BOOL Utf8, BOOL *Escaped)
{
    *Escaped = *Byte < 0x20 || *Byte == 0x7f;
#ifdef _WIN32
    (void)Utf8;
    return 1;
#else
    if (!Utf8) {
        *Escaped = *Escaped || (*Byte >= 0x80 && *Byte <= 0x9f);
        return 1;
    }
    size_t Length = Utf8Length(Byte);
    BOOL C1 = Byte[0] == 0xC2 && Byte[1] <= 0x9F;
    BOOL Bidirectional = Byte[0] == 0xE2 && ((Byte[1] == 0x80 && Byte[2] >= 0xAA && Byte[2] <= 0xAE) ||
                                              (Byte[1] == 0x81 && Byte[2] >= 0xA6 && Byte[2] <= 0xA9));
    *Escaped = *Escaped || Length == 0 || (Length > 1 && (C1 || Bidirectional));
    return Length == 0 ? 1 : Length;
#endif
}

void ShowPath(const char *Path, char *Shown, DWORD Size)
{
    static const char NAMED_ESCAPES[] = "\a\b\t\n\v\f\r";
    static const char NAMES[] = "abtnvfr";
    BOOL Utf8 = GetConsoleOutputCP() == CP_UTF8;
    DWORD Length = 0;
    for (const unsigned char *Byte = (const unsigned char *)Path; *Byte != '\0';) {
        BOOL Escaped;
        size_t Bytes = CharacterAt(Byte, Utf8, &Escaped);
        char Character[4 * 4 + 1] = "";
        for (size_t i = 0; i < Bytes; i++) {
            const char *Named = Byte[i] != '\0' ? strchr(NAMED_ESCAPES, Byte[i]) : NULL;
            size_t At = strlen(Character);
            if (!Escaped)
                snprintf(Character + At, sizeof Character - At, "%c", Byte[i]);
            else if (Named != NULL)
                snprintf(Character + At, sizeof Character - At, "\\%c", NAMES[Named - NAMED_ESCAPES]);
            else
                snprintf(Character + At, sizeof Character - At, "\\x%02x", Byte[i]);
        }
        DWORD CharacterLength = (DWORD)strlen(Character);
        if (Length + CharacterLength >= Size)
            break;
        memcpy(Shown + Length, Character, CharacterLength);
        Length += CharacterLength;
        Byte += Bytes;
    }
    if (Size > 0)
        Shown[Length] = '\0';
}
