// How a process's name is shown: every character that could hide or
// rearrange the text around it is written out as an escape, so that no name
// can pass itself off as another ("invoice\u202Egpj.exe" would otherwise
// read "invoiceexe.jpg", and a newline would split one entry into two
// lines).
//
// Escaped: the backslash itself (\\, so that the shown text maps back to one
// name only), the C0 controls and DEL (\n, \t, \r, else \xNN), the C1
// controls and the Unicode characters that change direction or are
// invisible (U+061C, U+200B-U+200F, U+2028-U+202E, U+2060-U+2069, U+FEFF;
// shown as \uXXXX), and every byte that is not part of valid UTF-8 (\xNN).
// Everything else is kept as it is.
#pragma once

#include <string>
#include <string_view>

std::string VisibleName(std::string_view name);
