/*
 * Reads the text in one forward pass with a single index: spaces, sign, base prefix, then digits
 * up to the end, giving the default at the first mismatch.
 */
#include "ui/window/StrToIntDef.h"

#include <cstdint>
#include <optional>

namespace {

std::optional<int> DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (base == 16 && c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else if (base == 16 && c >= 'A' && c <= 'F') value = c - 'A' + 10;
  if (value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::int32_t StrToIntDef(std::string_view text, std::int32_t defaultValue) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;

  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }

  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }

  // Without this, text that ends before its first digit would skip the loop and give 0.
  if (i == text.size()) return defaultValue;
  // Decimal is bounded by the signed range; hexadecimal by 32 bits, read as
  // the pattern of the signed value.
  const std::uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const auto digit = DigitValue(text[i], base);
    if (!digit) return defaultValue;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(*digit);
    // Checked after each digit, so the next multiplication starts from at most 32 bits and cannot
    // wrap the 64-bit magnitude.
    if (magnitude > limit) return defaultValue;
  }

  const auto pattern = static_cast<std::uint32_t>(magnitude);
  // Negated as unsigned, since the smallest value has no positive counterpart: 0u - 0x80000000 is
  // 0x80000000 again; "-$FFFFFFFF" gives 1.
  const auto value = static_cast<std::int32_t>(negative ? 0u - pattern : pattern);
  return value;
}
