// The edit field's text read as a signed 32-bit integer, with a fallback for
// text that does not convert: the class library's "text to integer with a
// default", which the wait limit relies on.
//
// The rules, all of them (anything not covered gives the default):
//
//   text                       result      why
//   ------------------------   ---------   -----------------------------------
//   ""                         default     nothing to convert
//   "123"                      123         decimal digits
//   "   123"                   123         leading spaces are skipped
//   "123 ", "1 2"              default     nothing may follow the number
//   "\t123"                    default     only spaces are skipped, not tabs
//   "+123", "-123"             123, -123   one sign before the digits
//   "+", "-", " ", "--1"       default     a sign needs digits after it
//   "007"                      7           leading zeros are allowed
//   "2147483647"               2147483647  the largest value
//   "2147483648"               default     overflow is not wrapped
//   "-2147483648"              -2147483648 the smallest value
//   "-2147483649"              default     overflow
//   "$1F", "0x1F", "0X1f"      31          hexadecimal after "$", "0x" or "0X"
//   "-$10"                     -16         a sign may precede a hex prefix
//   "$FFFFFFFF"                -1          hex gives the 32-bit pattern
//   "$100000000"               default     more than 32 bits
//   "$", "0x", "$G"            default     a prefix needs hex digits
//   "1e3", "12abc", "1.5"      default     no exponents, no fractions
//   "١٢٣" (non-ASCII digits)   default     only ASCII digits count
#pragma once

#include <cstdint>
#include <string_view>

std::int32_t StrToIntDef(std::string_view text, std::int32_t defaultValue);
