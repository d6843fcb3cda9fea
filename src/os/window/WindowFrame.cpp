/*
 * Turns requests and replies into fixed-size frames and back, copying each field to or from a set
 * offset. Both Encode overloads start from Header and then fill the body; both decoders let
 * HeaderIs judge the frame before they read a field, and return nullopt for whatever they refuse.
 * Encoding checks nothing: a request with id 0 or window 0 is encoded, but the receiving side
 * refuses it. No state is kept between calls.
 */
#include "os/window/WindowFrame.h"

#include <cstring>

namespace os::frame {
namespace {

enum class Kind : std::uint16_t { Request = 1, Reply = 2 };

// Offsets of the fields; the header is shared by both kinds.
constexpr std::size_t kMagicAt = 0;
// The magic takes 4 bytes, kind and reserved 2 each, the id 8, so the body starts at 16 and has 24
// bytes.
constexpr std::size_t kKindAt = 4;
constexpr std::size_t kReservedAt = 6;
constexpr std::size_t kIdAt = 8;
constexpr std::size_t kBodyAt = 16;

template <class T>
void Put(Bytes& bytes, std::size_t at, T value) {
  // memcpy works at any alignment. T alone sets how many bytes are written, hence the casts at the
  // callers; at + sizeof(T) must not pass kFrameSize, which is not checked.
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

template <class T>
T Get(std::span<const std::byte> bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

Bytes Header(Kind kind, std::uint64_t id) {
  Bytes bytes{};
  Put(bytes, kMagicAt, kMagic);
  Put(bytes, kKindAt, static_cast<std::uint16_t>(kind));
  Put(bytes, kReservedAt, std::uint16_t{0});
  Put(bytes, kIdAt, id);
  return bytes;
}

bool HeaderIs(std::span<const std::byte> bytes, Kind kind) {
  // The size comes first: the && chain stops there, so Get never reads past a short frame.
  return bytes.size() == kFrameSize && Get<std::uint32_t>(bytes, kMagicAt) == kMagic &&
         Get<std::uint16_t>(bytes, kKindAt) == static_cast<std::uint16_t>(kind) &&
         Get<std::uint16_t>(bytes, kReservedAt) == 0 && Get<std::uint64_t>(bytes, kIdAt) != 0;
}

}  // namespace

Bytes Encode(const Request& request) {
  Bytes bytes = Header(Kind::Request, request.id);
  Put(bytes, kBodyAt, static_cast<std::uint32_t>(request.window));
  Put(bytes, kBodyAt + 4, static_cast<std::uint32_t>(request.message));
  Put(bytes, kBodyAt + 8, request.wParam);
  Put(bytes, kBodyAt + 16, request.lParam);
  return bytes;
}

Bytes Encode(const Reply& reply) {
  Bytes bytes = Header(Kind::Reply, reply.id);
  Put(bytes, kBodyAt, static_cast<std::uint32_t>(reply.status));
  // DecodeReply refuses a reply whose two unused fields are not zero.
  Put(bytes, kBodyAt + 4, std::uint32_t{0});
  Put(bytes, kBodyAt + 8, reply.result);
  Put(bytes, kBodyAt + 16, std::uint64_t{0});
  return bytes;
}

std::optional<Request> DecodeRequest(std::span<const std::byte> bytes) {
  if (!HeaderIs(bytes, Kind::Request)) return std::nullopt;
  Request request;
  request.id = Get<std::uint64_t>(bytes, kIdAt);
  request.window = Get<std::uint32_t>(bytes, kBodyAt);
  request.message = Get<std::uint32_t>(bytes, kBodyAt + 4);
  request.wParam = Get<std::uint64_t>(bytes, kBodyAt + 8);
  request.lParam = Get<std::int64_t>(bytes, kBodyAt + 16);
  // 0 is never a window's handle.
  if (request.window == 0) return std::nullopt;
  return request;
}

std::optional<Reply> DecodeReply(std::span<const std::byte> bytes) {
  if (!HeaderIs(bytes, Kind::Reply)) return std::nullopt;
  const auto status = Get<std::uint32_t>(bytes, kBodyAt);
  // Tested before the cast, so that no unknown value becomes a ReplyStatus: 2 is refused. NoWindow
  // must stay the highest status, or this bound must move with it.
  if (status > static_cast<std::uint32_t>(ReplyStatus::NoWindow)) return std::nullopt;
  if (Get<std::uint32_t>(bytes, kBodyAt + 4) != 0 || Get<std::uint64_t>(bytes, kBodyAt + 16) != 0) {
    return std::nullopt;
  }
  Reply reply;
  reply.id = Get<std::uint64_t>(bytes, kIdAt);
  reply.status = static_cast<ReplyStatus>(status);
  reply.result = Get<std::int64_t>(bytes, kBodyAt + 8);
  return reply;
}

}  // namespace os::frame
