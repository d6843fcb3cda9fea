// The frames that carry a sent message between processes and its reply.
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

#include "os/base/WinTypes.h"

namespace os::frame {

inline constexpr std::size_t kFrameSize = 40;
inline constexpr std::uint32_t kMagic = 0x31574C51u;  // "QLW1"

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

using Bytes = std::array<std::byte, kFrameSize>;

Bytes Encode(const Request& request);
Bytes Encode(const Reply& reply);
std::optional<Request> DecodeRequest(std::span<const std::byte> bytes);
std::optional<Reply> DecodeReply(std::span<const std::byte> bytes);

}  // namespace os::frame
