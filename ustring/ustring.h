// UString: std::string extended with the text operations the configuration
// reader is written with.
//
// Conventions shared by every member:
//  - No member changes the string it is called on, not even those declared
//    without `const`; members that make text return a new UString.
//    replaceSlash() is the one operation that changes what it is given.
//  - Characters are bytes with no encoding. Case conversion touches only the
//    ASCII letters.
//  - Whitespace for trimming and simplifying is exactly " \t\v\f". Carriage
//    return, line feed and NUL are not whitespace here.
//  - The number parsers report success through an optional `ok` flag, which
//    is always written when given. Their base is 8, 10, 16, or -1 for the
//    automatic base: hexadecimal behind the first "0X" (else the first "0x")
//    found anywhere in the text, decimal otherwise. Any other base fails.
//  - Numbers are read and written by the conventions of the "C" locale.
//
// Where `long` is 64 bits wide (Linux x86-64), the long members use the full
// width of the type so that no value is lost: toLong()/toULong() accept the
// whole range of long/unsigned long, and setNum(long)/number(long) write
// negative values in base 8 and 16 as two's complement of that width. Where
// long is 32 bits (Windows), they behave exactly like the int members.

#ifndef IDXMERGE_USTRING_USTRING_H_
#define IDXMERGE_USTRING_USTRING_H_

#include <string>

class UString : public std::string {
 public:
  UString();
  UString(const std::string& s);
  // The tail of `s` from `pos`; `pos` beyond s.size() is std::out_of_range.
  UString(const std::string& s, unsigned int pos);
  // At most `n` characters of `s` from `pos`; `pos` beyond s.size() throws
  // std::out_of_range.
  UString(const std::string& s, unsigned int pos, unsigned int n);
  // The characters of `s` up to its NUL. `s` must not be null.
  UString(const char* s);
  // Exactly the first `n` characters at `s`, NULs included. Note the
  // difference from the std::string form: here the number is a length.
  UString(const char* s, unsigned int n);
  UString(unsigned int n, char c);

  // The string without leading and trailing whitespace. A string that is
  // empty or all whitespace is returned unchanged ("   " stays "   ").
  UString stripWhiteSpace() const;

  // Stripped as above, then every inner run of whitespace reduced to its
  // first character ("a\t b" gives "a\tb"). NUL characters are dropped but
  // end a run. An all-whitespace string gives its first character alone.
  UString simplifyWhiteSpace() const;

  // Fields are the pieces between occurrences of `sep`, numbered from 0 and
  // split left to right without overlap. Returns the text from the start of
  // field `first` to the end of field `last`, separators between included.
  // `last` below `first` (-1 for instance) or beyond the final field means
  // "to the end of the string". A negative `first`, a `first` beyond the
  // final field, and an empty `sep` give the empty string.
  UString section(const char* sep, int first, int last);
  UString section(std::string sep, int first, int last);

  // The number of occurrences of `sep` in simplifyWhiteSpace() of the
  // string, overlapping ones counted ("aaa" holds "aa" twice). It counts
  // separators, not fields. An empty `sep` counts size() + 1 of the
  // simplified text.
  int sectionCount(std::string sep);
  int sectionCount(const char* sep);

  // The text after the first "//" (nothing trimmed), or "" without one.
  UString comment() const;
  // The text before the first "//" (nothing trimmed), or the whole string.
  UString removeComment() const;

  // Copies with A-Z mapped to a-z (lower) or a-z to A-Z (upper); every other
  // byte, 0x80-0xFF included, unchanged.
  UString lower() const;
  UString upper() const;

  // Exact, case-sensitive comparison with the characters of `s`.
  bool operator==(const char* s);
  // A new string: this one followed by `s`. This string is not extended.
  UString operator+(const char* s);

  // Integer parsers. Leading " \t\n\v\f\r" is skipped; the signed members
  // accept one "+" or "-", the unsigned ones only "+" (a "-" fails, it never
  // wraps). No white space after the sign. In base 16 a "0x"/"0X" prefix is
  // skipped and must be followed directly by a digit. Digits run until the
  // first character that is not a digit of the base; text behind the number
  // is ignored. At least one digit, and the value must lie in the range of
  // the result type. After a failure the result is 0.
  short toShort(bool* ok = nullptr, int base = 10) const;
  unsigned short toUShort(bool* ok = nullptr, int base = 10) const;
  int toInt(bool* ok = nullptr, int base = 10) const;
  unsigned int toUInt(bool* ok = nullptr, int base = 10) const;
  long toLong(bool* ok = nullptr, int base = 10) const;
  unsigned long toULong(bool* ok = nullptr, int base = 10) const;
  // The low 8 bits of toShort()/toUShort(), with their flag: there is no
  // 8-bit range check (200 gives -56 from toByte, 300 gives 44 from toUByte).
  char toByte(bool* ok = nullptr, int base = 10) const;
  unsigned char toUByte(bool* ok = nullptr, int base = 10) const;

  // Real parsers: the longest prefix (after leading white space) of the form
  // [+-] digits [. digits] [(e|E) [+-] digits], read as a decimal number.
  // Fails without a mantissa digit, and on a range error (a magnitude too
  // large, or too small, for a double). "inf", "nan" and hexadecimal forms
  // are not read; "0x1A" reads as 0. toFloat() rounds to the nearest float:
  // an overflow becomes an infinity, which is no failure.
  float toFloat(bool* ok = nullptr) const;
  double toDouble(bool* ok = nullptr) const;

  // Number formatting (setNum leaves this string as it is and returns the
  // text). Integer bases are 8, 10 and 16; any other base gives "".
  // setNum in base 16 writes at least four upper-case digits, "0"-filled on
  // the left ("00FF"); number() writes lower-case digits, as many as needed
  // ("ff"). Base 8 and 16 write negative values as two's complement of the
  // type's width; no prefix is ever written. Reals are written like printf
  // "%g": six significant digits, trailing zeros dropped.
  UString setNum(float value);
  UString setNum(double value);
  UString setNum(short value, int base = 10);
  UString setNum(unsigned short value, int base = 10);
  UString setNum(int value, int base = 10);
  UString setNum(unsigned int value, int base = 10);
  UString setNum(long value, int base = 10);
  UString setNum(unsigned long value, int base = 10);
  static UString number(float value);
  static UString number(double value);
  static UString number(long value, int base = 10);
  static UString number(unsigned long value, int base = 10);
  static UString number(int value, int base = 10);
  static UString number(unsigned int value, int base = 10);

  // Turns every backslash of `s` into "/", in place, and returns `s`.
  static std::string& replaceSlash(std::string& s);
  // The string trimmed (as stripWhiteSpace), with backslashes turned into
  // "/", and ending in "/" unless it is empty. Nothing else is normalised.
  UString fixDirectory();
  // printf-style formatting into a 2048-byte buffer: at most 2047
  // characters are kept, and the text ends at the first NUL (so "%c" of 0
  // ends it there).
  static UString sprintf(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 1, 2)))
#endif
      ;
};

#endif  // IDXMERGE_USTRING_USTRING_H_
