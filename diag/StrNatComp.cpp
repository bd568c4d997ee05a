/*
 * Orders port names the way a person reads them, COM9 before COM10, and finds a wanted name in a
 * list whatever its case. Names come in as UTF-8 and are compared as UTF-16 code units.
 * NaturalCompare walks both texts in step and asks one of two digit-run helpers wherever both
 * stand at a digit. SortPortList builds its order on that walk, while selectPort uses a plain
 * equality that ignores case.
 */
#include "diag/StrNatComp.h"

#include <algorithm>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace brivan {

namespace {

// The i-th code unit counting from 1; 0 outside the text, so the end reads as character 0.
char32_t charAt(std::u16string_view s, std::size_t i) {
    return i >= 1 && i <= s.size() ? s[i - 1] : 0;
}

bool isDigit(char32_t c) {
    return c >= u'0' && c <= u'9';
}
bool isBlank(char32_t c) {
    return c >= 1 && c <= 32;
}

#ifdef _WIN32
// The invariant locale's mapping: the same on every Windows whatever the user's locale.
char32_t upper(char32_t c) {
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    const wchar_t in = static_cast<wchar_t>(c);
    wchar_t out = in;
    if (c > 0xFFFF || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &in, 1, &out, 1, nullptr,
                                    nullptr, 0) != 1)
        return c;
    return static_cast<char32_t>(out);
}
#else
// The process locale may be "C", where towupper knows only ASCII; port names and settings
// must sort the same whatever the user's locale, so the mapping comes from C.UTF-8.
locale_t unicodeLocale() {
    // Created on first use and kept for the life of the program; newlocale gives 0 when the system
    // lacks C.UTF-8, and upper then falls back to the process locale.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return locale;
}

char32_t upper(char32_t c) {
    // Surrogate halves are not characters of their own; they keep their value.
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    const locale_t locale = unicodeLocale();
    const wint_t u =
        locale ? towupper_l(static_cast<wint_t>(c), locale) : std::towupper(static_cast<wint_t>(c));
    return static_cast<char32_t>(u);
}
#endif

bool equalIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

} // namespace

// Compares two digit runs by length alone: the longer is the larger number, as 10 against 9. Equal
// lengths give 0, and the caller's walk then finds the first differing digit.
int CompareRight(std::u16string_view x, std::u16string_view y) {
    for (std::size_t i = 1;; ++i) {
        const bool dx = isDigit(charAt(x, i));
        const bool dy = isDigit(charAt(y, i));
        if (!dx && !dy) return 0;
        if (!dx) return -1;
        if (!dy) return +1;
    }
}

// Compares runs digit by digit from the left, as after a decimal point: 05 comes before 5 because
// 0 is below 5. The length decides only when one run is the start of the other.
int CompareLeft(std::u16string_view x, std::u16string_view y) {
    for (std::size_t i = 1;; ++i) {
        const char32_t cx = charAt(x, i);
        const char32_t cy = charAt(y, i);
        const bool dx = isDigit(cx);
        const bool dy = isDigit(cy);
        if (!dx && !dy) return 0;
        if (!dx) return -1;
        if (!dy) return +1;
        if (cx < cy) return -1;
        if (cx > cy) return +1;
    }
}

int NaturalCompare(std::u16string_view a, std::u16string_view b, bool caseSensitive) {
    std::size_t ia = 0;
    std::size_t ib = 0;
    for (;;) {
        char32_t ca = charAt(a, ++ia);
        char32_t cb = charAt(b, ++ib);
        // Blanks are passed over wherever they stand, so "COM 3" and "COM3" compare equal. The end
        // reads as 0, which is not a blank, so the loop stops there.
        while (isBlank(ca))
            ca = charAt(a, ++ia);
        while (isBlank(cb))
            cb = charAt(b, ++ib);

        if (isDigit(ca) && isDigit(cb)) {
            const auto restA = a.substr(ia - 1);
            const auto restB = b.substr(ib - 1);
            const int runs =
                (ca == u'0' || cb == u'0') ? CompareLeft(restA, restB) : CompareRight(restA, restB);
            // On 0 the current digits still have to be compared below: for 12 and 15 the runs are
            // equally long, the 1s match, and the next round decides by 2 against 5.
            if (runs != 0) return runs;
        }
        // Character 0 is below every other, so when only one text has ended, the shorter one sorts
        // first.
        if (ca == 0 && cb == 0) return 0;
        if (!caseSensitive) {
            ca = upper(ca);
            cb = upper(cb);
        }
        if (ca < cb) return -1;
        if (ca > cb) return +1;
    }
}

int NaturalCompare(std::string_view a, std::string_view b, bool caseSensitive) {
    return NaturalCompare(utf8ToUtf16(a), utf8ToUtf16(b), caseSensitive);
}

void SortPortList(std::vector<std::string>& names) {
    // Convert once instead of in every comparison.
    std::vector<std::pair<std::u16string, std::string>> keyed;
    keyed.reserve(names.size());
    // The conversion reads name before the pair's constructor moves it out, since std::move by
    // itself moves nothing.
    for (auto& name : names)
        keyed.emplace_back(utf8ToUtf16(name), std::move(name));
    // Names equal in natural order (COM3, com3) keep a fixed order through the plain text.
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
        const int natural = NaturalCompare(x.first, y.first, false);
        return natural != 0 ? natural < 0 : x.second < y.second;
    });
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = std::move(keyed[i].second);
}

// Gives the index of the first name equal to wanted but for case, 0 when none matches, and -1 only
// for an empty list. Blanks count here, unlike in NaturalCompare.
int selectPort(const std::vector<std::string>& names, const std::string& wanted) {
    if (names.empty()) return -1;
    const std::u16string target = utf8ToUtf16(wanted);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (equalIgnoringCase(utf8ToUtf16(names[i]), target)) return static_cast<int>(i);
    return 0;
}

// Every byte that does not start a valid sequence becomes one U+FFFD and decoding resumes at the
// next byte, so a cut-off E2 82 yields two of them.
std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Stays 0 for bytes that cannot lead a sequence: 80 to C1 and F5 upward.
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
            minimum = 0x10000;
        }
        // The length check comes first so that the loop never reads past the end of text.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), encoded surrogates and
        // values above 0x10FFFF.
        if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            valid = false;
        if (!valid) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Splits the 20 bits left into a surrogate pair: U+1F600 becomes 0xF600, then D83D and
            // DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

} // namespace brivan
