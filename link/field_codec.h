// Field values as the table server stores them, and as the system shows and searches them.
//
// Type letters: C characters (blank-padded), Y compressed double-byte text, P packed decimal,
// I little-endian integer of 1-4 bytes, F 4-byte float or 8-byte double, B binary bytes,
// N numeric text (right-aligned). The clinical tables add V (visit code, little-endian
// unsigned), H (1-byte sequence), X (4 flag bytes) and M (examination item bytes).
//
// Index keys. A search key is built from a condition's text by the key field's type
// (`searchKey`); the table server builds the key of a stored record from the same field
// (`indexKeyOfStored`) so that both agree byte for byte: B, C, Y, P, X, M keys are the stored
// bytes; I, V, H, N and F keys are the value as an n-byte two's complement integer, most
// significant byte first (n = the field's byte length). A fractional N or F value keys as
// its whole part, truncated toward zero, clamped to the n-byte signed range (NaN and a
// blank number key as 0); the mapping never reverses the order of two values, so a key
// range always holds every record whose value lies in the value range. Two's complement
// bytes order negative values after non-negative ones.
//
// Every function takes the type letter in either case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::link {

// Column type codes of the values shown as text.
enum TypeCode : int {
  kTypeText = 0,        // C
  kTypeCompressed = 1,  // Y
  kTypeInt16 = 2,       // I of 1 or 2 bytes
  kTypeFloat = 3,       // F of 4 bytes
  kTypeBinary = 4,      // B
  kTypeInt32 = 5,       // I of 3 or 4 bytes
  kTypePacked = 11,     // P
  kTypeDouble = 13,     // F of any other length
  kTypeNumeric = 14,    // N
  kTypeNone = -1,       // any other letter: not shown
};

// Type code of a field by its letter (either case) and byte length.
TypeCode typeCodeOf(char letter, std::size_t length);

// Compressed double-byte text. Reading: a stored byte 0x40-0x4E is the character 0x81 xx,
// 0x4F-0xF1 the character 0x82 xx; a NUL or a blank ends the text; any other byte is copied
// as it is. Writing: a double-byte character with lead byte 0x81 or 0x82 is stored as its
// trail byte, single bytes 0x21-0x7E and 0xA7-0xDE as they are, the rest of the field is
// blank-padded; anything else (or a text too long) gives nullopt. Reading does not undo
// writing for every text: single bytes 0x40-0x7E and 0xA7-0xDE (the capital letters among
// them) come back as double-byte characters.
std::string decodeCompressed(std::string_view stored);
std::optional<std::string> encodeCompressed(std::string_view text, std::size_t length);

// Packed decimal: two characters per byte, the first in the high half. Writing: a digit gives
// its value, a blank 0xE, the end of the text 0xF, any other character 0xD; the bytes after
// the end are 0xFF. Reading: 0xF ends the text, 0xE gives a blank, 0-9 a digit, anything
// else "-". A text longer than 2 × length characters gives nullopt. A character is a byte;
// a text of exactly 2 × length characters has no end mark.
std::string decodePacked(std::string_view stored);
std::optional<std::string> encodePacked(std::string_view text, std::size_t length);

// The text form of a stored value (`stored.size()` is the field length):
// C the bytes up to the first NUL; Y and P decoded; I decimal (16-bit below 3 bytes, else
// 32-bit, signed); F "%.6f" for 4 bytes, "%.8f" otherwise; B "0x" and two lower-case
// hexadecimal digits per byte; N the number without its padding blanks; V, H unsigned
// decimal; X and M as B. Any other letter gives an empty text.
// An I field's bytes are the low bytes of the 16-bit or 32-bit signed value, the missing
// high bytes zero: 1 byte 0xFF is "255", 2 bytes FE FF "-2", 3 bytes FF FF FF "16777215".
// An F field of a length other than 4 or 8 (such as a 1-byte flag) holds a little-endian
// signed integer, shown with "%.8f". Decimal points are always '.', whatever the locale.
std::string storedToText(char letter, std::string_view stored);

// The stored bytes of a value given as text, for writes: C blank-padded (too long: nullopt);
// Y and P encoded; I, V, H a decimal integer that must fit the length; F a decimal number as
// a 4-byte float or 8-byte double; B "0x" and exactly 2 × length hexadecimal digits (fewer
// are zero-padded on the right); N right-aligned with `decimals` decimals (too wide:
// nullopt); X and M as B. nullopt for a value that does not suit or fit the field.
// Numbers may have blanks around them and a sign. I takes -2^(8n-1) .. 2^(8n)-1 (either
// reading of the bytes), V and H 0 .. 2^(8n)-1, neither a fraction. F must be finite and fit
// a float for 4 bytes; other F lengths take an integer as I. B accepts "0x" or "0X" and an
// odd count of digits (the last half byte is then 0). N rounds half away from zero on the
// decimal digits (12.345 with 2 decimals is 12.35), writes -0.00 as 0.00, treats a
// negative `decimals` as 0, and stores an empty or blank text as a blank field.
std::optional<std::string> textToStored(char letter, std::string_view text, std::size_t length,
                                        int decimals = 0);

// The search key of a condition value for a key field of `length` bytes: B "0x" and length
// pairs of hexadecimal digits; C the bytes blank-padded to the length; Y and P their stored
// form; I, V, H, N and F a decimal integer as a `length`-byte two's complement number, most
// significant byte first. nullopt when the value does not suit the type.
// B, X and M read their value as textToStored does (fewer digits are zero-padded on the
// right). A C value longer than the field is cut to its length (every fetched record is
// tested against the condition again, so a cut key only widens what is read); any letter
// not named here is keyed like C. A number's fraction is cut off (toward zero); an I, V or
// H value must fit -2^(8n-1) .. 2^(8n)-1 or gives nullopt, while N and F values are
// clamped to the n-byte signed range, as their stored values are (see the header comment).
std::optional<std::string> searchKey(char letter, std::string_view value, std::size_t length);

// The index key bytes of a stored field value (see the header comment). F fields of a
// length other than 4 or 8 key as the integer they hold; letters not named there key as
// their stored bytes.
std::string indexKeyOfStored(char letter, std::string_view stored);

// An integer as `length` bytes, most significant first (two's complement), and back.
// Writing keeps the low bytes when `length` is below 8 and sign-extends beyond 8; reading
// uses the 8 least significant bytes of a longer field and sign-extends a shorter one when
// `isSigned`. An empty field reads as 0.
std::string bigEndian(std::int64_t value, std::size_t length);
std::int64_t fromBigEndian(std::string_view bytes, bool isSigned);

// Little-endian integers inside record images and message blocks.
std::int64_t fromLittleEndian(std::string_view bytes, bool isSigned);
std::string littleEndian(std::int64_t value, std::size_t length);

// The visit key of the clinical tables: the patient number big-endian in `patientLength`
// bytes, then the visit code big-endian in `visitLength` bytes.
std::string visitKey(std::uint32_t patient, std::size_t patientLength, std::uint32_t visit,
                     std::size_t visitLength);

}  // namespace qor::link
