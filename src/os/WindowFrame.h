// The frames that carry a sent message between processes and its reply.
//
// A request is answered by two frames on its connection: a Taken frame as
// soon as the receiving thread starts to handle it (so the sender can tell a
// window that has not taken its message from one that is still handling it),
// then the Reply. Both carry the request's id.
//
// Contract: every frame is exactly kFrameSize bytes, one SOCK_SEQPACKET
// record, in this machine's byte order (both ends are on the same machine).
// Decoding accepts only a frame of exactly that size, with the magic, a known
// kind, zero reserved fields and a nonzero request id; anything else is
// malformed and the connection that carried it is closed. Only integer
// parameters cross: a pointer in lParam means nothing in another process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "os/WinTypes.h"

namespace os::frame {

inline constexpr std::size_t kFrameSize = 40;
inline constexpr std::uint32_t kMagic = 0x32574C51u;  // "QLW2": requests are taken, then replied to

enum class ReplyStatus : std::uint32_t {
  Handled = 0,   // the procedure ran; result is its value
  NoWindow = 1,  // the window is gone; the sender returns 0
};

struct Request {
  std::uint64_t id = 0;
  HWND window = 0;
  UINT message = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
};

struct Reply {
  std::uint64_t id = 0;
  ReplyStatus status = ReplyStatus::Handled;
  std::int64_t result = 0;
};

// The receiving thread has started to handle request `id`.
struct Taken {
  std::uint64_t id = 0;
};

using Bytes = std::array<std::byte, kFrameSize>;

Bytes Encode(const Request& request);
Bytes Encode(const Reply& reply);
Bytes Encode(const Taken& taken);
std::optional<Request> DecodeRequest(std::span<const std::byte> bytes);
std::optional<Reply> DecodeReply(std::span<const std::byte> bytes);
std::optional<Taken> DecodeTaken(std::span<const std::byte> bytes);

}  // namespace os::frame
