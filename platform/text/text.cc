#include "platform/text/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qor::text {
namespace {

constexpr char16_t kReplacement = u'\uFFFD';

// An iconv descriptor owned by one thread (iconv descriptors keep state and must not be
// shared between threads without locking).
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (valid()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of [*in, *in + *inLeft) as it can, appending to `out`. Returns 0 when
  // all input was consumed, else the errno that stopped it (EILSEQ or EINVAL); *in and
  // *inLeft then point at the offending input.
  int convert(const char** in, std::size_t* inLeft, std::string* out) {
    char buffer[1024];
    while (*inLeft > 0) {
      char* outPtr = buffer;
      std::size_t outLeft = sizeof buffer;
      // iconv's input parameter is not const-qualified but is never written through.
      std::size_t rc = iconv(cd_, const_cast<char**>(in), inLeft, &outPtr, &outLeft);
      int err = rc == static_cast<std::size_t>(-1) ? errno : 0;
      out->append(buffer, static_cast<std::size_t>(outPtr - buffer));
      if (err == E2BIG) continue;
      if (err != 0) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        return err;
      }
    }
    return 0;
  }

 private:
  iconv_t cd_;
};

Converter& sjisToWideConverter() {
  thread_local Converter converter("UTF-16LE", "CP932");
  return converter;
}

Converter& wideToSjisConverter() {
  thread_local Converter converter("CP932", "UTF-16LE");
  return converter;
}

bool isTrailByte(unsigned char c) { return c >= 0x40 && c <= 0xFC && c != 0x7F; }

void appendLittleEndian(std::string* out, char16_t unit) {
  out->push_back(static_cast<char>(unit & 0xFF));
  out->push_back(static_cast<char>(unit >> 8));
}

std::u16string fromLittleEndianBytes(const std::string& bytes) {
  std::u16string wide;
  wide.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return wide;
}

// Shift-JIS to UTF-16. An unmappable or malformed character becomes U+FFFD and clears *ok
// (when given).
std::u16string decodeSjis(std::string_view sjis, bool* ok) {
  Converter& converter = sjisToWideConverter();
  std::string bytes;
  bytes.reserve(sjis.size() * 2);
  if (!converter.valid()) {
    // Without the converter only ASCII can be trusted.
    for (unsigned char c : sjis) {
      if (c < 0x80) {
        appendLittleEndian(&bytes, c);
      } else {
        appendLittleEndian(&bytes, kReplacement);
        if (ok != nullptr) *ok = false;
      }
    }
    return fromLittleEndianBytes(bytes);
  }
  const char* in = sjis.data();
  std::size_t inLeft = sjis.size();
  while (inLeft > 0) {
    int err = converter.convert(&in, &inLeft, &bytes);
    if (err == 0) break;
    if (ok != nullptr) *ok = false;
    appendLittleEndian(&bytes, kReplacement);
    if (err == EINVAL) break;  // a lead byte at the very end
    // Skip the offending character: a lead byte takes its trail byte along when the pair
    // is well formed, so that a valid trail byte is not read as a character of its own.
    std::size_t skip = 1;
    if (inLeft >= 2 && isLeadByte(static_cast<unsigned char>(in[0])) &&
        isTrailByte(static_cast<unsigned char>(in[1]))) {
      skip = 2;
    }
    in += skip;
    inLeft -= skip;
  }
  return fromLittleEndianBytes(bytes);
}

// UTF-16 to Shift-JIS. An unmappable character or a lone surrogate becomes '?' and clears
// *ok (when given).
std::string encodeSjis(std::u16string_view wide, bool* ok) {
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t unit : wide) appendLittleEndian(&bytes, unit);
  Converter& converter = wideToSjisConverter();
  std::string out;
  out.reserve(wide.size() * 2);
  if (!converter.valid()) {
    for (char16_t unit : wide) {
      if (unit < 0x80) {
        out.push_back(static_cast<char>(unit));
      } else {
        out.push_back('?');
        if (ok != nullptr) *ok = false;
      }
    }
    return out;
  }
  const char* in = bytes.data();
  std::size_t inLeft = bytes.size();
  while (inLeft > 0) {
    int err = converter.convert(&in, &inLeft, &out);
    if (err == 0) break;
    if (ok != nullptr) *ok = false;
    out.push_back('?');
    if (err == EINVAL) break;  // a high surrogate at the very end
    // in points at a whole code unit; a surrogate pair counts as one character.
    std::size_t index = wide.size() - inLeft / 2;
    std::size_t skip = 2;
    if (index + 1 < wide.size() && wide[index] >= 0xD800 && wide[index] <= 0xDBFF &&
        wide[index + 1] >= 0xDC00 && wide[index + 1] <= 0xDFFF) {
      skip = 4;
    }
    in += skip;
    inLeft -= skip;
  }
  return out;
}

// UTF-8 to UTF-16. A malformed sequence (overlong, surrogate, beyond U+10FFFF, truncated)
// becomes one U+FFFD and clears *ok (when given).
std::u16string decodeUtf8(std::string_view utf8, bool* ok) {
  std::u16string wide;
  wide.reserve(utf8.size());
  std::size_t i = 0;
  const std::size_t n = utf8.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      wide.push_back(c);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
      minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
      minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
      minimum = 0x10000;
    }
    std::size_t used = 1;
    bool good = length != 0;
    while (good && used < length) {
      if (i + used >= n) {
        good = false;
        break;
      }
      unsigned char t = static_cast<unsigned char>(utf8[i + used]);
      if ((t & 0xC0) != 0x80) {
        good = false;
        break;
      }
      code = (code << 6) | (t & 0x3F);
      ++used;
    }
    if (good && (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
      good = false;
    }
    if (!good) {
      wide.push_back(kReplacement);
      if (ok != nullptr) *ok = false;
      i += used;  // the lead byte and the continuation bytes that belonged to it
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return wide;
}

void appendUtf8(std::string* out, char32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

unsigned char upperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// Compares two Shift-JIS texts unit by unit (a lead byte and the byte after it are one
// unit); with `foldCase`, single-byte ASCII letters compare as upper case.
int compareUnits(std::string_view a, std::string_view b, bool foldCase) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    // Both texts agree up to i, so a unit starts at i in both or in neither.
    if (isLeadByte(ca) || isLeadByte(cb)) {
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i;  // same lead byte: the trail bytes compare as they are
      if (i >= a.size() || i >= b.size()) break;
      unsigned char ta = static_cast<unsigned char>(a[i]);
      unsigned char tb = static_cast<unsigned char>(b[i]);
      if (ta != tb) return ta < tb ? -1 : 1;
      ++i;
      continue;
    }
    if (foldCase) {
      ca = upperAscii(ca);
      cb = upperAscii(cb);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::u16string sjisToUtf16(std::string_view sjis) { return decodeSjis(sjis, nullptr); }

std::string utf16ToSjis(std::u16string_view wide) { return encodeSjis(wide, nullptr); }

std::string sjisToUtf8(std::string_view sjis) { return utf16ToUtf8(decodeSjis(sjis, nullptr)); }

std::string utf8ToSjis(std::string_view utf8) {
  return encodeSjis(decodeUtf8(utf8, nullptr), nullptr);
}

std::string utf16ToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size() * 3);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t unit = wide[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      appendUtf8(&out, 0x10000 + ((unit - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      appendUtf8(&out, kReplacement);  // lone surrogate
    } else {
      appendUtf8(&out, unit);
    }
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view utf8) { return decodeUtf8(utf8, nullptr); }

std::optional<std::string> utf8ToSjisChecked(std::string_view utf8) {
  bool ok = true;
  std::u16string wide = decodeUtf8(utf8, &ok);
  if (!ok) return std::nullopt;
  std::string sjis = encodeSjis(wide, &ok);
  if (!ok) return std::nullopt;
  return sjis;
}

std::optional<std::string> sjisToUtf8Checked(std::string_view sjis) {
  bool ok = true;
  std::u16string wide = decodeSjis(sjis, &ok);
  if (!ok) return std::nullopt;
  return utf16ToUtf8(wide);
}

std::string toUpperSjis(std::string_view sjis) {
  std::string out(sjis);
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (isLeadByte(c)) {
      ++i;  // the trail byte stays as it is
    } else {
      out[i] = static_cast<char>(upperAscii(c));
    }
  }
  return out;
}

int compareNoCase(std::string_view a, std::string_view b) { return compareUnits(a, b, true); }

int compareSjis(std::string_view a, std::string_view b) { return compareUnits(a, b, false); }

}  // namespace qor::text
