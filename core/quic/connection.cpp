/*
 * Implements the stream and connection handles as thin layers over a shared connection core, which
 * does the actual work. Each handle reaches the core through a counted ConnectionRef, and a stream
 * handle also holds its stream's state. Waiting calls copy these pointers into the coroutine
 * first, so the handle may go away while they wait. Stream handles tell the core when they let go
 * of their side, either on destruction or when assigned over. Free functions at the end offer some
 * of the connection calls in non-member form.
 */
#include "core/quic/connection.h"

#include <fmt/format.h>

#include "core/quic/connection_core.h"

namespace core::quic {

// Turns the way a connection ended into one line of text. A peer error with code 0x128 falls in
// the TLS range and reads as alert 40, while code 10 with reason "x" reads "transport error 10:
// x". For Failed, the stored reason is already the whole text.
std::string to_text(const ConnectionClose& c) {
  switch (c.kind) {
    case ConnectionClose::Kind::ApplicationClosed:
      return fmt::format("closed by peer: {} (code {})", c.reason, c.code);
    case ConnectionClose::Kind::PeerError:
      // 0x100-0x1ff carry a TLS alert (RFC 9001 4.8).
      if (c.code >= 0x100 && c.code <= 0x1ff)
        return fmt::format(
            "the cryptographic handshake failed: TLS alert {} (from peer)",
            c.code - 0x100);
      return fmt::format("aborted by peer: transport error {}{}{}", c.code,
                         c.reason.empty() ? "" : ": ", c.reason);
    case ConnectionClose::Kind::LocallyClosed:
      return "closed";
    case ConnectionClose::Kind::TimedOut:
      return "timed out";
    case ConnectionClose::Kind::Failed:
      return c.reason;
  }
  return {};
}

// ---- streams -------------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<detail::ConnectionRef> c,
                       std::shared_ptr<detail::StreamState> s)
    : conn_(std::move(c)), s_(std::move(s)) {}

// The stream held so far is released before the new one is taken over. Without the self check,
// assigning a handle to itself would release the very stream it should keep.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    s_ = std::move(o.s_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

// Safe to repeat: the first call empties both pointers, and a handle that was moved from has none,
// so the core hears of each release once. The core must be told before conn_ is dropped, since it
// is reached through it.
void SendStream::release() {
  if (conn_ && s_) conn_->core->release_send(*s_);
  conn_.reset();
  s_.reset();
}

std::int64_t SendStream::id() const { return s_ ? s_->id : -1; }

// The local copies keep the connection and stream alive even if this handle is moved or destroyed
// during the write. The bytes behind data are not copied here, so the caller must keep them valid
// until the task completes.
Task<Expected<void, TransportError>> SendStream::write_all(
    std::span<const std::uint8_t> data) const {
  auto conn = conn_;
  auto s = s_;
  co_return co_await conn->core->write_all(s, data);
}

// Needs a handle that still holds a stream, since the pointers are used without a check, unlike in
// id() and release().
Expected<void, TransportError> SendStream::finish() const {
  return conn_->core->finish(*s_);
}

RecvStream::RecvStream(std::shared_ptr<detail::ConnectionRef> c,
                       std::shared_ptr<detail::StreamState> s)
    : conn_(std::move(c)), s_(std::move(s)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    s_ = std::move(o.s_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

// Gives up the receiving side only. A SendStream on the same state releases its own side
// separately.
void RecvStream::release() {
  if (conn_ && s_) conn_->core->release_recv(*s_);
  conn_.reset();
  s_.reset();
}

std::int64_t RecvStream::id() const { return s_ ? s_->id : -1; }

// The buffer behind out must stay valid until the task completes. A result of 0 is how read_exact
// recognises the end of the stream.
Task<Expected<std::size_t, TransportError>> RecvStream::read_some(
    std::span<std::uint8_t> out) const {
  auto conn = conn_;
  auto s = s_;
  co_return co_await conn->core->read_some(s, out);
}

// Repeats partial reads until the buffer is full: for 10 bytes, a read of 4 leaves a span of 6 for
// the next. An empty span succeeds without reading. On failure, bytes already read stay in the
// buffer, but their number is not reported.
Task<Expected<void, TransportError>> RecvStream::read_exact(
    std::span<std::uint8_t> out) const {
  auto conn = conn_;
  auto s = s_;
  while (!out.empty()) {
    auto n = co_await conn->core->read_some(s, out);
    if (!n) co_return unexpected(n.error());
    // Zero bytes means the peer finished first. Without this check the span would never shrink and
    // the loop would not end.
    if (*n == 0)
      co_return unexpected(
          TransportError::connection("stream finished early"));
    out = out.subspan(*n);
  }
  co_return Expected<void, TransportError>{};
}

// ---- connection ------------------------------------------------------------------

Task<Expected<BiStream, TransportError>> Connection::open_bi() const {
  // The reference is kept for the wait and also passed to the core, because stream handles are
  // built from a ConnectionRef of their own.
  auto c = conn_;
  co_return co_await c->core->open_bi(c);
}

Task<Expected<BiStream, TransportError>> Connection::accept_bi() const {
  auto c = conn_;
  co_return co_await c->core->accept_bi(c);
}

std::size_t Connection::send_datagrams(
    std::span<const std::shared_ptr<const std::vector<std::uint8_t>>>
        datagrams,
    std::optional<TransportError>* refusal) const {
  return conn_->core->send_datagrams(datagrams, refusal);
}

Expected<void, TransportError> Connection::send_datagram(
    std::shared_ptr<const std::vector<std::uint8_t>> datagram) const {
  return conn_->core->send_datagram(std::move(datagram));
}

Task<Expected<std::vector<std::uint8_t>, TransportError>>
Connection::read_datagram() const {
  auto c = conn_;
  co_return co_await c->core->read_datagram();
}

std::size_t Connection::max_datagram_size() const {
  return conn_->core->max_datagram_size();
}

Task<ConnectionClose> Connection::closed() const {
  // This copy holds the ConnectionRef while waiting, so a pending closed() keeps it from being
  // destroyed even when the Connection handles are gone.
  auto c = conn_;
  co_return co_await c->core->closed();
}

std::optional<ConnectionClose> Connection::close_reason() const {
  return conn_->core->close_reason();
}

// Closes with code 0 and does nothing on an empty handle, whereas most calls here need a live one.
void Connection::close(std::span<const std::uint8_t> reason) const {
  if (conn_) conn_->core->close_local(0, reason);
}

Expected<crypto::PeerPublicKey, TransportError> Connection::peer_public_key()
    const {
  return conn_->core->peer_public_key();
}

asio::ip::udp::endpoint Connection::remote_addr() const {
  return conn_->core->remote_addr();
}

std::chrono::nanoseconds Connection::rtt() const { return conn_->core->rtt(); }

Expected<std::array<std::uint8_t, SAS_KEYING_LEN>, TransportError>
Connection::export_sas_keying_material() const {
  return conn_->core->export_keying_material();
}

Executor Connection::executor() const { return conn_->core->home(); }

// Compares the cores, so two handles with different references to one core count as the same. An
// empty handle matches nothing, not even another empty one.
bool Connection::same_as(const Connection& o) const {
  return conn_ && o.conn_ && conn_->core == o.conn_->core;
}

// The free functions from here on add no checks, so a call needs whatever the member it forwards
// to needs.
Expected<crypto::PeerPublicKey, TransportError> peer_public_key(
    const Connection& c) {
  return c.peer_public_key();
}
asio::ip::udp::endpoint connection_remote_addr(const Connection& c) {
  return c.remote_addr();
}
std::chrono::nanoseconds connection_rtt(const Connection& c) {
  return c.rtt();
}
Expected<void, TransportError> send_datagram(
    const Connection& c,
    std::shared_ptr<const std::vector<std::uint8_t>> datagram) {
  return c.send_datagram(std::move(datagram));
}
Expected<std::array<std::uint8_t, SAS_KEYING_LEN>, TransportError>
export_sas_keying_material(const Connection& c) {
  return c.export_sas_keying_material();
}
void close_connection(const Connection& c,
                      std::span<const std::uint8_t> reason) {
  c.close(reason);
}
// Passes the text on as its raw bytes, without copying and without a terminator: "bye" gives three
// bytes.
void close_connection(const Connection& c, std::string_view reason) {
  c.close({reinterpret_cast<const std::uint8_t*>(reason.data()),
           reason.size()});
}

}  // namespace core::quic
