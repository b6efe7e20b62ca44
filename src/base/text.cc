/*
 * Implements the UTF-8 helpers declared in text.h. decodeUtf8 checks and decodes every sequence;
 * isValidUtf8 and utf8Prefix call it directly, while trimSpace, toUpper and equalFold go through
 * the local decode wrapper. That wrapper turns a bad byte into kInvalid of length 1, so each loop
 * steps one byte past it and treats it as content. Upper-casing goes through upper, and comparison
 * goes through fold, which adds a few exceptions on top of upper. The ASCII helpers work byte by
 * byte and never decode.
 */
#include "base/text.h"

#include <cstdint>

#include "base/hex.h"

namespace zevu {
namespace {

// decodeUtf8 yields at most 0x10FFFF, so this value cannot collide with a real code point.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at s[i]; returns kInvalid (and length 1) for a byte that does not
// start a valid sequence.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  char32_t cp = 0;
  len = decodeUtf8(s, i, cp);
  if (len == 0) {
    // A length of 1 lets callers step past exactly the offending byte and resynchronise on the
    // next one.
    len = 1;
    return kInvalid;
  }
  return cp;
}

// Writes cp as 1 to 4 UTF-8 bytes chosen by its magnitude; for example 0x39C gives 0xCE 0x9C.
void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Upper case for the scripts a condition key or member name can plausibly be written in:
// ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the fullwidth forms.
char32_t upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  if (c == 0xB5) return 0x39C;                               // micro sign
  // 0xF7 is the division sign, which has no case; ß (0xDF) lies below the range and stays as it
  // is.
  if ((c >= 0xE0 && c <= 0xFE) && c != 0xF7) return c - 32;  // à..þ
  if (c == 0xFF) return 0x178;                               // ÿ
  if (c == 0x131) return 'I';                                // dotless i
  if (c == 0x17F) return 'S';                                // long s
  // In this block the lower-case letter of each pair is the odd code point, so clearing a step of
  // one gives its capital.
  if (c >= 0x100 && c <= 0x137 && (c & 1)) return c - 1;
  // Here the pairs are offset by one, so the lower-case letters are the even code points.
  if (c >= 0x139 && c <= 0x148 && !(c & 1)) return c - 1;
  if (c >= 0x14A && c <= 0x177 && (c & 1)) return c - 1;
  if (c == 0x17A || c == 0x17C || c == 0x17E) return c - 1;
  // This must be tested before the α..ϋ range, which would otherwise shift final sigma by 32 like
  // the rest.
  if (c == 0x3C2) return 0x3A3;                 // final sigma
  if (c >= 0x3B1 && c <= 0x3CB) return c - 32;  // α..ϋ
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 37;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 63;
  if (c >= 0x430 && c <= 0x44F) return c - 32;    // а..я
  if (c >= 0x450 && c <= 0x45F) return c - 80;    // ѐ..џ
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 32;  // fullwidth a..z
  return c;
}

// Simple case folding for comparison: both sides are brought to one representative.
char32_t fold(char32_t c) {
  if (c == 0x212A) return 'K';    // Kelvin sign
  if (c == 0x2126) return 0x3A9;  // Ohm sign
  if (c == 0x17F) return 'S';
  // Unlike upper, this keeps ı apart from i and I, so equalFold does not treat ı as either of
  // them.
  if (c == 0x131) return 0x131;  // dotless i folds only to itself
  return upper(c);
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  // Reads bytes as unsigned so that the range tests below compare 0x80 to 0xFF correctly.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  // The second byte's allowed range is narrowed per lead byte: E0 and F0 reject overlong forms, ED
  // rejects surrogates and F4 rejects values above 0x10FFFF. C0, C1 and F5 to FF never start a
  // sequence.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length check runs first, so a sequence cut short by the end of s is rejected before any
  // byte past it is read.
  if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (k > 1 && (b(i + k) < 0x80 || b(i + k) > 0xBF)) return 0;
    // Example: CE BB gives 0x0E, then (0x0E << 6) | 0x3B = 0x3BB, λ.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return n;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  std::size_t begin = 0, len = 0;
  while (begin < s.size()) {
    char32_t c = decode(s, begin, len);
    // An invalid byte stops the trim and is treated as content, so it is never removed.
    if (c == kInvalid || !isUnicodeSpace(c)) break;
    begin += len;
  }
  std::size_t end = begin;
  // Scan forward, remembering the end of the last character that is not white space.
  for (std::size_t i = begin; i < s.size(); i += len) {
    char32_t c = decode(s, i, len);
    // end moves past every character that is not white space, so trailing space is left out. If s
    // is all white space, end stays at begin and the result is empty.
    if (c == kInvalid || !isUnicodeSpace(c)) end = i + len;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    char32_t c = decode(s, i, len);
    if (c == kInvalid) {
      // An invalid byte is copied as it stands and is not replaced.
      out.push_back(s[i]);
    } else {
      encode(out, upper(c));
    }
  }
  return out;
}

namespace {
// Only A to Z change, so bytes of multi-byte UTF-8 sequences are never altered.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0, la = 0, lb = 0;
  // The two indices advance separately because matching characters can differ in byte length; the
  // Kelvin sign takes 3 bytes and k takes 1.
  while (i < a.size() && j < b.size()) {
    char32_t ca = decode(a, i, la), cb = decode(b, j, lb);
    if (ca == kInvalid || cb == kInvalid) {
      // Two invalid bytes match only when they are the same byte.
      if (!(ca == kInvalid && cb == kInvalid && a[i] == b[j])) return false;
    } else if (ca != cb && fold(ca) != fold(cb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  // Both strings must be used up, so "answer" against "answers" fails here.
  return i == a.size() && j == b.size();
}

std::string escapeControlBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto byte = static_cast<unsigned char>(c);
    // Works per byte, so bytes of 0x80 and above, including UTF-8 sequences, pass through
    // unchanged.
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x" + hexLower(std::string_view(&c, 1));
    } else {
      out += c;
    }
  }
  return out;
}

std::string utf8Prefix(std::string_view bytes, std::size_t limit, std::size_t* consumed) {
  std::string out;
  std::size_t i = 0;
  const std::string_view kReplacement = "\xEF\xBF\xBD";
  while (i < bytes.size()) {
    char32_t cp = 0;
    std::size_t n = decodeUtf8(bytes, i, cp);
    // An invalid byte becomes the 3-byte U+FFFD but consumes only 1 input byte, so the output and
    // consumed can differ in length.
    std::string_view piece = n == 0 ? kReplacement : bytes.substr(i, n);
    // Stops before a piece that would exceed limit, so a character is never split. For "a\xFF"
    // with limit 3, 1 + 3 > 3 leaves "a".
    if (out.size() + piece.size() > limit) break;
    out += piece;
    i += n == 0 ? 1 : n;
  }
  if (consumed) *consumed = i;
  return out;
}

std::string cutToLimit(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The prefix gets limit minus the 3 bytes of the mark; for limit 10 that is at most 7 bytes plus
  // the ellipsis.
  return utf8Prefix(text, limit - kCutMark.size()) + std::string(kCutMark);
}

std::string groupedDigits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, counting it, are a multiple of three; for
    // 1234567 that is before the 2 and the 5. The i > 0 test keeps "199900" from starting with a
    // comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace zevu
