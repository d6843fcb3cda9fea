/*
 * Turns a byte string, valid UTF-8 or not, into displayable text in one left-to-right pass. ASCII
 * bytes are handled directly; at a higher byte DecodeUtf8 either accepts a whole sequence, which
 * is then copied or escaped by its code point, or rejects it, and that one byte is escaped alone.
 * Every step consumes at least one byte, so the pass ends.
 */
#include "catalogue/VisibleName.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace {

void AppendHex(std::string& out, const char* format, unsigned value) {
  std::array<char, 12> text{};
  const int n = std::snprintf(text.data(), text.size(), format, value);
  if (n > 0) out.append(text.data(), static_cast<std::size_t>(n));
}

// Code points that a reader cannot see, or that turn or embed the text's
// direction: shown escaped.
bool HidesOrReorders(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// The length of the valid UTF-8 sequence at `text[i]` and its code point,
// or 0 when the bytes there are not one (overlong, surrogate, out of range,
// cut short).
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& c) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so none of
  // them may lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07u, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: E2 80 AE starts as 2, becomes 0x80, then 0x202E.
    c = (c << 6) | (byte(i + k) & 0x3Fu);
  }
  // E0 80 80 has well-formed bits but decodes to 0, below the three-byte minimum of 0x800, so it
  // is refused.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string VisibleName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (byte < 0x20 || byte == 0x7F) AppendHex(out, "\\x%02X", byte);
          else out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t length = DecodeUtf8(name, i, c);
    if (length == 0) {
      // Only the lead is consumed, so that a good character after it survives: the bytes C3 41
      // come out as \xC3 followed by A.
      AppendHex(out, "\\x%02X", byte);
      ++i;
    } else if (HidesOrReorders(c)) {
      AppendHex(out, "\\u%04X", static_cast<unsigned>(c));
      i += length;
    } else {
      out.append(name.substr(i, length));
      i += length;
    }
  }
  return out;
}
