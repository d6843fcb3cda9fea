// The file names of mutexes and the PID namespace link, on canned values.
#include <gtest/gtest.h>

#include <string>

#include "os/sync/MutexName.h"
#include "os/window/WindowEntries.h"

namespace {

// The number in the prefix is the namespace id that NameFor passes, so the two must change
// together.
const std::string kPrefix = "mutex-n4026531836-";

std::string NameFor(const std::string& mutexName) { return os::MutexFileName(mutexName, 4026531836u); }

struct EncodingCase {
  std::string mutexName;
  std::string encoded;
};

class MutexNameEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(MutexNameEncoding, EscapesEverythingButSafeBytes) {
  EXPECT_EQ(NameFor(GetParam().mutexName), kPrefix + GetParam().encoded);
}

// The percent sign is itself escaped, which keeps "a/b" (a%2Fb) apart from a name that already
// reads "a%2Fb" (a%252Fb). The tilde is escaped because it marks the hash in a cut name. The last
// row gives its length explicitly, as a plain literal would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Table, MutexNameEncoding,
    testing::Values(EncodingCase{"TrobekMutex", "TrobekMutex"}, EncodingCase{"a.b_c-9", "a.b_c-9"},
                    EncodingCase{"a/b", "a%2Fb"}, EncodingCase{"a%2Fb", "a%252Fb"}, EncodingCase{"/", "%2F"},
                    EncodingCase{"..", ".."}, EncodingCase{"Global\\x y", "Global%5Cx%20y"},
                    EncodingCase{"a~b", "a%7Eb"}, EncodingCase{"\xD0\x9C", "%D0%9C"},
                    EncodingCase{std::string("a\0b", 3), "a%00b"}));

TEST(MutexName, NamespaceSeparatesTheSameNameAndNoNameLooksLikeASocket) {
  EXPECT_NE(os::MutexFileName("m", 1), os::MutexFileName("m", 2));
  // Searching backwards from position 0 can match only at the start, so this asks whether the name
  // begins with the prefix.
  EXPECT_EQ(os::MutexFileName("m", 1).rfind(os::kMutexFilePrefix, 0), 0u);
  // The window directory holds both; a mutex file is never read as a window.
  for (const char* name : {"m", "w00000001.x", ""}) {
    EXPECT_FALSE(os::winentry::ParseSocketFileName(os::MutexFileName(name, 1))) << name;
  }
}

TEST(MutexName, LongNamesAreCutWithAHashAndStayDistinct) {
  // The letter x is not escaped, so this many of them fill the file name exactly to the limit.
  const std::size_t room = os::kMaxMutexFileName - kPrefix.size();
  const std::string fits(room, 'x');
  EXPECT_EQ(NameFor(fits), kPrefix + fits) << "a name that fits is not cut";

  // The two differ only in their last byte, well past the cut, so the hash alone can tell them
  // apart.
  const std::string longA = std::string(400, 'x') + "A";
  const std::string longB = std::string(400, 'x') + "B";
  // One x too many tests the limit itself, and 300 slashes grow to 900 bytes of escapes, where a
  // cut could fall inside one.
  for (const auto& n : {longA, longB, fits + "y", std::string(300, '/')}) {
    const std::string shm = NameFor(n);
    EXPECT_LE(shm.size(), os::kMaxMutexFileName) << n.size();
    EXPECT_EQ(shm.find('/'), std::string::npos);
    const auto tilde = shm.find('~');
    ASSERT_NE(tilde, std::string::npos);
    // The tilde and 16 characters of hash after it.
    EXPECT_EQ(shm.size() - tilde, 17u) << shm;
    // No escape is cut in half before the hash.
    EXPECT_NE(shm[tilde - 1], '%') << shm;
    // An escape is three bytes long, so one cut short would show its percent sign in one of the
    // last two places before the tilde.
    EXPECT_NE(shm[tilde - 2], '%') << shm;
  }
  EXPECT_NE(NameFor(longA), NameFor(longB));
  EXPECT_NE(NameFor(fits), NameFor(fits + "y"));
  EXPECT_EQ(NameFor(longA), NameFor(longA)) << "stable";
}

struct LinkCase {
  const char* text;
  std::optional<std::uint64_t> id;
};

class PidNamespaceLink : public testing::TestWithParam<LinkCase> {};

TEST_P(PidNamespaceLink, Parses) { EXPECT_EQ(os::ParsePidNamespaceLink(GetParam().text), GetParam().id); }

// Only the whole text in the exact form counts: a missing number, another kind of namespace, a
// sign, a stray letter, missing brackets, a trailing newline and a number too large for 64 bits
// all give nullopt.
INSTANTIATE_TEST_SUITE_P(Table, PidNamespaceLink,
                         testing::Values(LinkCase{"pid:[4026531836]", 4026531836u}, LinkCase{"pid:[1]", 1u},
                                         LinkCase{"pid:[]", std::nullopt}, LinkCase{"net:[4026531836]", std::nullopt},
                                         LinkCase{"pid:[12a]", std::nullopt}, LinkCase{"pid:[-1]", std::nullopt},
                                         LinkCase{"pid:4026531836", std::nullopt}, LinkCase{"", std::nullopt},
                                         LinkCase{"pid:[4026531836]\n", std::nullopt},
                                         LinkCase{"pid:[99999999999999999999999]", std::nullopt}));

}  // namespace
