// Named mutexes within one process: arguments, recursion, ownership across
// threads and handles, and one mapping per name.
#include <gtest/gtest.h>

#include <thread>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "os/thread/Thread.h"
#include "support/ChildProcess.h"

namespace {

// Runs `body` on a thread of its own and returns what it returned.
template <class Body>
auto OnOtherThread(Body body) {
  // The result is value-initialised first, so the body must return a type that can be
  // default-constructed and assigned. Joining before the return keeps the captured references
  // alive while the thread runs and makes its write visible here. A mutex the body takes and does
  // not release is left abandoned when this thread ends.
  decltype(body()) result{};
  std::thread([&] { result = body(); }).join();
  return result;
}

enum class Attributes { None, Some };

struct BadArguments {
  Attributes security;
  const char* name;
};

class CreateMutexRefuses : public testing::TestWithParam<BadArguments> {};

TEST_P(CreateMutexRefuses, WithInvalidParameter) {
  static const int kSomeAttributes = 0;
  // Cleared first, so that an error left by an earlier call cannot satisfy the check below.
  os::SetLastError(0);
  const auto& args = GetParam();
  EXPECT_EQ(os::CreateMutexA(args.security == Attributes::None ? nullptr : &kSomeAttributes, os::kFalse, args.name), 0u);
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
}

// Each row is wrong in one way only: a null name, an empty name, and a good name with a non-null
// attributes pointer.
INSTANTIATE_TEST_SUITE_P(Table, CreateMutexRefuses,
                         testing::Values(BadArguments{Attributes::None, nullptr}, BadArguments{Attributes::None, ""},
                                         BadArguments{Attributes::Some, "named"}));

TEST(MutexLocal, ReleaseOfWhatIsNoMutexFailsWithInvalidHandle) {
  // A valid handle of another kind, so the test covers a wrong type as well as a wrong value.
  const os::HANDLE thread = os::CreateThread(nullptr, 0, [](void*) -> os::DWORD { return 0; }, nullptr, 0, nullptr);
  ASSERT_NE(thread, 0u);
  for (const os::HANDLE h : {os::HANDLE{0}, thread, os::HANDLE{0x7777770}}) {
    os::SetLastError(0);
    EXPECT_EQ(os::ReleaseMutex(h), os::kFalse);
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
  }
  os::WaitForSingleObject(thread, 10000);
  os::CloseHandle(thread);
}

// The ownership count runs 0, 1, 2 over the two waits, then 1 and 0 over two releases; the third
// release finds no owner and fails.
TEST(MutexLocal, RecursionCountsEveryWaitAndRelease) {
  const std::string name = testsupport::UniqueName("recursion");
  const os::HANDLE m = os::CreateMutexA(nullptr, os::kFalse, name.c_str());
  ASSERT_NE(m, 0u);
  EXPECT_EQ(os::WaitForSingleObject(m, 0), os::WAIT_OBJECT_0);
  EXPECT_EQ(os::WaitForSingleObject(m, 0), os::WAIT_OBJECT_0);
  EXPECT_EQ(os::ReleaseMutex(m), os::kTrue);
  // Asked from another thread, because a wait by the owner would succeed at once and only raise
  // the count.
  EXPECT_EQ(OnOtherThread([&] { return os::WaitForSingleObject(m, 200); }), os::WAIT_TIMEOUT)
      << "one release of two leaves it owned";
  EXPECT_EQ(os::ReleaseMutex(m), os::kTrue);
  EXPECT_EQ(os::ReleaseMutex(m), os::kFalse) << "a third release";
  EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_OWNER);
  // The body releases before its thread ends; otherwise the mutex would be left abandoned rather
  // than free.
  EXPECT_EQ(OnOtherThread([&] {
              const os::DWORD got = os::WaitForSingleObject(m, 5000);
              os::ReleaseMutex(m);
              return got;
            }),
            os::WAIT_OBJECT_0);
  os::CloseHandle(m);
}

TEST(MutexLocal, OwnershipBelongsToTheThreadNotTheHandle) {
  const std::string name = testsupport::UniqueName("owner");
  const os::HANDLE first = os::CreateMutexA(nullptr, os::kTrue, name.c_str());
  ASSERT_NE(first, 0u);
  // The name is unique to this test, so success here means that the call created the mutex rather
  // than opened it.
  EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS);
  const os::HANDLE second = os::CreateMutexA(nullptr, os::kTrue, name.c_str());
  ASSERT_NE(second, 0u);
  EXPECT_EQ(os::GetLastError(), os::ERROR_ALREADY_EXISTS);
  // Another thread may neither release it through any handle nor take it.
  EXPECT_EQ(OnOtherThread([&] {
              // The error is read on the thread whose release failed and is carried out together
              // with the result.
              const os::BOOL released = os::ReleaseMutex(second);
              return std::make_pair(released, os::GetLastError());
            }),
            std::make_pair(os::kFalse, os::ERROR_NOT_OWNER));
  EXPECT_EQ(OnOtherThread([&] { return os::WaitForSingleObject(second, 100); }), os::WAIT_TIMEOUT);
  // The second CreateMutexA with initial ownership did not acquire again:
  // one release through the other handle frees it.
  EXPECT_EQ(os::ReleaseMutex(second), os::kTrue);
  // The count was 1 from the creating call, and the release through the other handle took it to 0.
  // Had the second create counted too, this release would succeed.
  EXPECT_EQ(os::ReleaseMutex(first), os::kFalse);
  os::CloseHandle(first);
  os::CloseHandle(second);
}

TEST(MutexLocal, AThreadThatEndsHoldingItOwnsItNoMore) {
  const std::string name = testsupport::UniqueName("ended-local");
  const os::HANDLE m = os::CreateMutexA(nullptr, os::kFalse, name.c_str());
  ASSERT_NE(m, 0u);
  // The thread gets the address of m, not its value, so m must outlive the thread; the wait below
  // sees to that. The routine only reads through the pointer, and its exit code is the result of
  // its own wait.
  const os::HANDLE thread = os::CreateThread(
      nullptr, 0, [](void* h) -> os::DWORD { return os::WaitForSingleObject(*static_cast<os::HANDLE*>(h), 5000); },
      const_cast<os::HANDLE*>(&m), 0, nullptr);
  ASSERT_NE(thread, 0u);
  ASSERT_EQ(os::WaitForSingleObject(thread, 10000), os::WAIT_OBJECT_0);
  // Starts at a value other than WAIT_OBJECT_0, so a failed GetExitCodeThread cannot pass for a
  // successful wait.
  os::DWORD code = 1;
  os::GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, os::WAIT_OBJECT_0);
  os::CloseHandle(thread);

  // The end of the owner does not pass ownership on: this thread must wait for the mutex before it
  // may release it.
  EXPECT_EQ(os::ReleaseMutex(m), os::kFalse);
  EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_OWNER);
  // WAIT_ABANDONED still grants ownership, which is why the release that follows succeeds.
  EXPECT_EQ(os::WaitForSingleObject(m, 5000), os::WAIT_ABANDONED);
  EXPECT_EQ(os::ReleaseMutex(m), os::kTrue);
  EXPECT_EQ(os::WaitForSingleObject(m, 5000), os::WAIT_OBJECT_0) << "consistent again, not abandoned twice";
  EXPECT_EQ(os::ReleaseMutex(m), os::kTrue);
  os::CloseHandle(m);
}

TEST(MutexLocal, OneMappingPerNameHoweverManyHandles) {
  const std::string name = testsupport::UniqueName("mapping");
  os::Sleep(0);  // this thread's layer context has its own descriptor; make it before counting
  const int before = testsupport::OpenDescriptorCount();
  const os::HANDLE a = os::CreateMutexA(nullptr, os::kFalse, name.c_str());
  const os::HANDLE b = os::CreateMutexA(nullptr, os::kFalse, name.c_str());
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  // Two distinct handles cost one descriptor between them, so the second open shares what the
  // first one set up.
  EXPECT_EQ(testsupport::OpenDescriptorCount(), before + 1);
  // Both handles name one mutex.
  EXPECT_EQ(os::WaitForSingleObject(a, 0), os::WAIT_OBJECT_0);
  EXPECT_EQ(OnOtherThread([&] { return os::WaitForSingleObject(b, 0); }), os::WAIT_TIMEOUT);
  // Taken through a and released through b, which works because this same thread owns it.
  EXPECT_EQ(os::ReleaseMutex(b), os::kTrue);
  os::CloseHandle(a);
  EXPECT_EQ(testsupport::OpenDescriptorCount(), before + 1) << "one handle is still open";
  os::CloseHandle(b);
  EXPECT_EQ(testsupport::OpenDescriptorCount(), before);
  // The last close ended the name's existence in this process too.
  const os::HANDLE again = os::CreateMutexA(nullptr, os::kFalse, name.c_str());
  // ERROR_ALREADY_EXISTS here would mean that something of the name had outlived both handles.
  EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS);
  os::CloseHandle(again);
}

}  // namespace
