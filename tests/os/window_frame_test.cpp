// The frames of sent messages between processes: what decodes and what is
// refused as malformed (and so closes its connection).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "os/window/WindowFrame.h"

namespace {

using os::frame::Bytes;

// The values set the highest bits, so a field that passed through a narrower or wrongly signed
// type would come back changed: wParam cut to 32 bits, for instance, would return as 1.
TEST(WindowFrame, RequestAndReplyRoundTripWithExtremeValues) {
  os::frame::Request request;
  request.id = 0xFFFFFFFFFFFFFFFFull;
  request.window = 0xFFFFFFFFu;
  request.message = os::WM_COMMAND;
  request.wParam = 0x8000000000000001ull;
  request.lParam = -1;
  const auto decoded = os::frame::DecodeRequest(os::frame::Encode(request));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, request.id);
  EXPECT_EQ(decoded->window, request.window);
  EXPECT_EQ(decoded->message, request.message);
  EXPECT_EQ(decoded->wParam, request.wParam);
  EXPECT_EQ(decoded->lParam, request.lParam);

  os::frame::Reply reply{7, os::frame::ReplyStatus::NoWindow, INT64_MIN};
  const auto back = os::frame::DecodeReply(os::frame::Encode(reply));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 7u);
  EXPECT_EQ(back->status, os::frame::ReplyStatus::NoWindow);
  EXPECT_EQ(back->result, INT64_MIN);
}

// Both frames are well formed, so the refusal must rest on the kind they carry.
TEST(WindowFrame, KindsAreNotMistakenForEachOther) {
  os::frame::Request request{1, 2, 3, 4, 5};
  EXPECT_FALSE(os::frame::DecodeReply(os::frame::Encode(request)));
  EXPECT_FALSE(os::frame::DecodeRequest(os::frame::Encode(os::frame::Reply{1, {}, 0})));
}

struct Damage {
  const char* name;
  // Changes a good frame in one respect; it gets the vector itself because some cases alter the
  // length.
  std::function<void(std::vector<std::byte>&)> apply;
};

class MalformedRequest : public testing::TestWithParam<Damage> {};

TEST_P(MalformedRequest, IsRefused) {
  const Bytes good = os::frame::Encode(os::frame::Request{9, 0x1234, os::WM_COMMAND, 1, 2});
  // Copied into a vector, which can shrink and grow.
  std::vector<std::byte> bytes(good.begin(), good.end());
  GetParam().apply(bytes);
  EXPECT_FALSE(os::frame::DecodeRequest(bytes));
}

// Writes in the machine's byte order; memcpy avoids any demand on alignment. The caller must leave
// four bytes from at onwards, as nothing here checks the size.
void Poke32(std::vector<std::byte>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The offsets follow the frame's layout: magic at 0, kind at 4, reserved at 6, id in bytes 8 to 15
// and window at 16. A change to that layout must be carried over here, or a case may damage
// another field than its name says.
INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedRequest,
    testing::Values(Damage{"Empty", [](auto& b) { b.clear(); }},
                    Damage{"OneByteShort", [](auto& b) { b.pop_back(); }},
                    Damage{"OneByteLong", [](auto& b) { b.push_back(std::byte{0}); }},
                    Damage{"WrongMagic", [](auto& b) { b[0] ^= std::byte{1}; }},
                    Damage{"UnknownKind", [](auto& b) { b[4] = std::byte{9}; }},
                    Damage{"ReservedSet", [](auto& b) { b[6] = std::byte{1}; }},
                    Damage{"ZeroId", [](auto& b) { std::fill(b.begin() + 8, b.begin() + 16, std::byte{0}); }},
                    Damage{"ZeroWindow", [](auto& b) { Poke32(b, 16, 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowFrame, ReplyWithUnknownStatusOrPaddingIsRefused) {
  const Bytes good = os::frame::Encode(os::frame::Reply{3, os::frame::ReplyStatus::Handled, 5});
  for (const std::size_t at : {std::size_t{16}, std::size_t{20}, std::size_t{32}}) {
    // A fresh copy for each offset, so that every refusal is due to that one byte.
    std::vector<std::byte> bytes(good.begin(), good.end());
    bytes[at] = std::byte{7};
    EXPECT_FALSE(os::frame::DecodeReply(bytes)) << "byte " << at;
  }
}

}  // namespace
