// The conformance tables: one row per documented fact of a Windows call.
//
// A row names the fact as Microsoft's documentation of the call states it,
// makes the call on a fresh context of its family, and says what the call
// returns and what GetLastError reads afterwards. Before each call the last
// error is set to kMarker, so that a row can also say that the call leaves
// it alone (kUntouched), as Windows calls that succeed mostly do; kAnyError
// is for facts the documentation says nothing of the last error about.
// Where the layer differs from Windows its header says so; such cases are
// not rows here.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "os/base/LastError.h"
#include "os/base/WinTypes.h"

namespace conformance {

inline constexpr os::DWORD kMarker = 0x2BADF00Du;
inline constexpr os::DWORD kUntouched = kMarker;
inline constexpr os::DWORD kAnyError = 0xFFFFFFFEu;

// What a row expects the call to return.
struct Result {
  enum class Kind { Exactly, Nonzero };
  Kind kind = Kind::Exactly;
  std::int64_t value = 0;
};
constexpr Result Is(std::int64_t value) { return {Result::Kind::Exactly, value}; }
inline constexpr Result kNonzero{Result::Kind::Nonzero, 0};

template <class Context>
struct Row {
  const char* fact;
  std::function<std::int64_t(Context&)> call;
  Result result;
  os::DWORD lastError;
};

// A test name from the fact: its letters and digits, words capitalised.
inline std::string NameOf(const char* fact) {
  std::string name;
  bool upper = true;
  for (const char* p = fact; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) != 0) {
      name.push_back(upper ? static_cast<char>(std::toupper(c)) : static_cast<char>(c));
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

template <class Context>
void Check(const Row<Context>& row, Context& context) {
  SCOPED_TRACE(row.fact);
  os::SetLastError(kMarker);
  const std::int64_t result = row.call(context);
  const os::DWORD lastError = os::GetLastError();
  if (row.result.kind == Result::Kind::Nonzero) {
    EXPECT_NE(result, 0) << os::LastErrorDetail();
  } else {
    EXPECT_EQ(result, row.result.value) << os::LastErrorDetail();
  }
  if (row.lastError != kAnyError) {
    EXPECT_EQ(lastError, row.lastError) << (lastError == kMarker ? "left alone" : os::LastErrorDetail());
  }
}

// Names each test of a table by its row's fact.
struct RowName {
  template <class Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    return NameOf(info.param.fact);
  }
};

template <class Context>
void PrintTo(const Row<Context>& row, std::ostream* out) {
  *out << row.fact;
}

}  // namespace conformance
