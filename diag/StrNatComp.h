#pragma once
// Natural-order comparison of texts, so that port lists read COM1, COM2, COM10 and not
// COM1, COM10, COM2. Texts are sequences of 16-bit code units; the end of a text reads as the
// character 0, and blanks (code units 1 to 32) are skipped before every character.

#include <string>
#include <string_view>
#include <vector>

namespace brivan {

// -1 when a sorts before b, 0 when they are equal in natural order, +1 when a sorts after b.
// With caseSensitive false, letters are compared after conversion to upper case (Unicode simple
// case mapping, independent of the process locale). Digit runs compare by length when neither
// starts with 0 (the longer number is the greater), digit by digit from the left when one does.
int NaturalCompare(std::u16string_view a, std::u16string_view b, bool caseSensitive);
// The same for UTF-8 texts; bytes that are not valid UTF-8 read as U+FFFD.
int NaturalCompare(std::string_view a, std::string_view b, bool caseSensitive);

// Compares the digit runs at the start of x and y when one of them starts with 0: digit by
// digit, a run that ends first is the smaller. 0 when the runs are identical.
int CompareLeft(std::u16string_view x, std::u16string_view y);
// Compares the digit runs at the start of x and y when neither starts with 0: the shorter run
// is the smaller; runs of equal length give 0 whatever their digits.
int CompareRight(std::u16string_view x, std::u16string_view y);

// Sorts port names ascending with NaturalCompare, ignoring letter case.
void SortPortList(std::vector<std::string>& names);

// The entry to select after filling a port list: the index of the name equal to wanted,
// ignoring letter case; 0 when there is none; -1 when the list is empty.
int selectPort(const std::vector<std::string>& names, const std::string& wanted);

// UTF-8 to 16-bit code units; each byte of an invalid sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

} // namespace brivan
