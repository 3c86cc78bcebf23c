// S7 session: handshake and exchanges on an Asio socket, one deadline per exchange.
#include "daemon/driver/s7/session.hpp"

#include <expected>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/net/socket_state.hpp"

namespace brenvo::driver::s7 {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Carries S7 jobs over one TCP socket in layers: transact moves one frame out and one back,
// exchange puts a deadline on that and closes the socket when the transfer fails, and job wraps a
// PDU and checks the answer down to its S7 header. Session::open must come first, since the PDU
// size it negotiates is what read and write plan their batches by. The layers share the socket,
// the `sent` flag and the running PDU reference, so exchanges have to follow one another and never
// overlap. Asio errors arrive as tuple values instead of exceptions, and each layer words them for
// its caller.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& e) {
  // The brackets keep an IPv6 address's own colons apart from the one before the port.
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// A failed send or receive, as the handshake and the exchanges report it.
struct IoFailure {
  // Also set when the frame could not be built at all; send_error then tells the two cases apart
  // by size.
  bool on_send = false;
  bool refused_or_reset = false;
  std::string text;
};

template <typename T>
using Io = std::expected<T, IoFailure>;

// Returning std::unexpected instead of a Result lets the same helper end coroutines and functions
// of different Result types.
std::unexpected<DaemonError> protocol(std::string m) {
  return std::unexpected(DaemonError::protocol(std::move(m)));
}
std::unexpected<DaemonError> network(std::string m) {
  return std::unexpected(DaemonError::network(std::move(m)));
}

}  // namespace

std::string handshake_rejected(std::string_view io_error) {
  return fmt::format(
      "s7 handshake rejected by peer: {} —— PLC 在 S7 握手阶段拒绝了连接：请确认 S7-1200/1500 "
      "已勾选「允许 PUT/GET 通信访问」(TIA → CPU 属性 → 保护 & 安全 → 连接机制)，且设备 custom 的 "
      "rack/slot 与 PLC 实际机架/槽位一致（S7-1500 通常为 0/1）",
      io_error);
}

struct Session::Impl {
  Impl(tcp::socket s, std::chrono::milliseconds t) : socket(std::move(s)), timeout(t) {}

  std::string timed_out_text() const { return fmt::format("timed out after {}ms", timeout.count()); }

  IoFailure failure(const error_code& ec, bool on_send) const {
    IoFailure f{on_send, ec == asio::error::connection_refused || ec == asio::error::connection_reset,
                {}};
    // Asio reports a cancelled operation this way, so an operation cut off by the deadline reads
    // as a time-out. One cancelled by closing the socket gets the same text.
    if (ec == asio::error::operation_aborted) {
      f.text = timed_out_text();
    } else if (ec == asio::error::eof) {
      // On a receive, eof means the peer ended the stream before the buffer was full, for example
      // after 3 of the 4 header bytes.
      f.text = on_send ? "failed to write whole buffer" : "failed to fill whole buffer";
    } else {
      f.text = ec.message();
    }
    return f;
  }

  // Sends one frame and receives one whole TPKT frame; returns its TPDU.
  asio::awaitable<Io<Bytes>> transact(const Bytes& frame) {
    // Cleared before the write and set only once the whole frame is out, so after a failure or
    // time-out job can tell whether the PLC could have received the complete request.
    sent = false;
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(frame), use_tuple);
    (void)written;
    if (write_ec) co_return std::unexpected(failure(write_ec, true));
    sent = true;
    std::array<std::uint8_t, kTpktHeaderSize> head{};
    auto [head_ec, got] = co_await asio::async_read(socket, asio::buffer(head), use_tuple);
    (void)got;
    if (head_ec) co_return std::unexpected(failure(head_ec, false));
    const Decoded<std::size_t> length = tpkt_length(head);
    if (!length) co_return std::unexpected(IoFailure{false, false, length.error()});
    // The TPKT length counts its own 4-byte header: a length of 29 leaves 25 bytes to read. A
    // length below 4 would wrap this unsigned subtraction, so tpkt_length must not yield one.
    Bytes tpdu(*length - kTpktHeaderSize);
    if (!tpdu.empty()) {
      auto [body_ec, n] = co_await asio::async_read(socket, asio::buffer(tpdu), use_tuple);
      (void)n;
      if (body_ec) co_return std::unexpected(failure(body_ec, false));
    }
    co_return tpdu;
  }

  // One exchange within the time-out. Any failure closes the socket: its stream is in doubt.
  asio::awaitable<Io<Bytes>> exchange(Bytes tpdu) {
    Decoded<Bytes> frame = tpkt_frame(tpdu);
    // Nothing has been sent at this point, so the stream is still in step and the socket stays
    // open.
    if (!frame) co_return std::unexpected(IoFailure{true, false, frame.error()});
    // transact keeps a reference to the frame, so `frame` has to live in this coroutine until the
    // await ends. The result has two levels: an empty outer value is the deadline, an error in the
    // inner one is an I/O or header failure.
    async::Timed<Io<Bytes>> done = co_await async::with_timeout(transact(*frame), timeout);
    if (!done) {
      close();
      co_return std::unexpected(IoFailure{false, false, timed_out_text()});
    }
    if (!*done) close();
    co_return std::move(*done);
  }

  // Frame-size and send failures of an exchange; receive failures are the caller's to word.
  static std::optional<DaemonError> send_error(const IoFailure& f, const Bytes& tpdu) {
    if (!f.on_send) return std::nullopt;
    // Repeats the frame limit to find the cause: a TPDU of 65532 bytes makes a 65536-byte frame,
    // one too many, and is a protocol error. A smaller one can only have failed on the socket,
    // which is a network error.
    if (tpdu.size() + kTpktHeaderSize > kTpktMaxSize) {
      return DaemonError::protocol(fmt::format("s7 tpkt encode failed: {}", f.text));
    }
    return DaemonError::network(fmt::format("s7 write tpkt frame: {}", f.text));
  }

  // Sends one job PDU and checks the answer down to the S7 header; `what` is "read" or "write".
  // A job sent whole and never answered in step is marked unanswered: the PLC may have done it.
  asio::awaitable<Result<Header>> job(const Bytes& pdu, std::string_view what, Bytes& answer) {
    const Bytes tpdu = data_tpdu(pdu);
    Io<Bytes> got = co_await exchange(tpdu);
    if (!got) {
      if (auto e = send_error(got.error(), tpdu)) co_return std::unexpected(*e);
      DaemonError error = DaemonError::network(fmt::format("s7 read tpkt header: {}", got.error().text));
      // A time-out arrives with on_send false even if the write itself was stuck, so `sent`
      // decides here. A request that went out only in part stays a plain network error, while one
      // sent whole may have been carried out.
      co_return std::unexpected(sent ? DaemonError::unanswered(std::move(error)) : std::move(error));
    }
    // The returned Header's `rest` is a view into this buffer, which is why the caller owns it.
    // The view is valid until the caller passes the same buffer to the next job.
    answer = std::move(*got);
    Result<Header> checked = decode_answer(answer, what);
    // Anything malformed ends the session; the controller refusing the whole job is an answer in
    // step, and the session serves on.
    if (!checked) {
      close();
      co_return std::unexpected(DaemonError::unanswered(std::move(checked.error())));
    }
    const std::uint8_t error_class = checked->error_class.value_or(0);
    // Absent error fields count as 0. Either field is enough to refuse the job: class 0 with code
    // 0x04 is still an error.
    if (answer_fault(error_class) == Fault::device || checked->error_code.value_or(0) != 0) {
      co_return protocol(fmt::format("s7 {}: S7 header error class {} code {}", what, hex_byte(error_class),
                                     hex_byte(checked->error_code.value_or(0))));
    }
    co_return checked;
  }

  // The answer's S7 header, or why the answer is malformed.
  Result<Header> decode_answer(const Bytes& answer, std::string_view what) const {
    const Decoded<Tpdu> t = decode_tpdu(answer);
    if (!t) return protocol(fmt::format("s7 decode COTP {} response: {}", what, t.error()));
    // A disconnect or error TPDU ends here, before its bytes could be read as an S7 header.
    if (t->code != TpduCode::data) return protocol(fmt::format("s7 {}: expected COTP Data, got {}", what, t->debug));
    const Decoded<Header> h = decode_header(t->user_data);
    if (!h) return protocol(fmt::format("s7 decode {} response header: {}", what, h.error()));
    if (h->type != PduType::ack_data) {
      return protocol(fmt::format("s7 {}: response has unexpected pdu type {}", what, pdu_type_name(h->type)));
    }
    return *h;
  }

  void close() {
    // Makes repeated calls harmless, which matters because exchange, the callers of job and the
    // destructor may each close the same session.
    if (!socket.is_open()) return;
    error_code ignored;
    // Shutdown can fail when the peer has already gone; the error is dropped so that the close
    // still follows.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  tcp::socket socket;
  std::chrono::milliseconds timeout;
  bool sent = false;  // the last transact's frame went out whole
  // Stays 0 until the handshake has succeeded.
  std::uint16_t pdu_size = 0;
  // Incremented before each request, so the first one carries 1; after 65535 it wraps to 0.
  std::uint16_t pdu_reference = 0;
};

namespace {

// The handshake's receive failures: a refusal or reset gets the operator hint.
DaemonError handshake_read_error(const IoFailure& f) {
  // Only a refusal or reset gets the hint. A time-out or an ended stream keeps its plain text.
  if (f.refused_or_reset) return DaemonError::network(handshake_rejected(f.text));
  return DaemonError::network(fmt::format("s7 read tpkt header (s7 handshake): {}", f.text));
}

}  // namespace

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // Shuts down the connection being replaced before its Impl is destroyed.
    if (impl_) impl_->close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Session::~Session() {
  // A moved-from session has no Impl. The destructor, close and the accessors allow for that; read
  // and write do not, so they need a session that still holds one.
  if (impl_) impl_->close();
}

void Session::close() {
  if (impl_) impl_->close();
}
bool Session::is_open() const { return impl_ && impl_->socket.is_open(); }
// The is_open test comes first so that the native handle is taken only from an open socket.
bool Session::peer_ended() { return is_open() && net::peer_ended(impl_->socket.native_handle()); }
std::uint16_t Session::pdu_size() const { return impl_ ? impl_->pdu_size : 0; }
std::uint16_t Session::pdu_reference() const { return impl_ ? impl_->pdu_reference : 0; }

asio::awaitable<Result<Session>> Session::open(tcp::endpoint endpoint, std::uint8_t rack_slot,
                                               std::chrono::milliseconds timeout) {
  // Each early return below destroys this Impl and its socket with it, so a failed handshake
  // leaves no connection behind. Connect, COTP exchange and setup each get the full time-out: with
  // 2000 ms, open can take about 6 s.
  auto impl = std::make_unique<Impl>(tcp::socket(co_await asio::this_coro::executor), timeout);
  const std::string where = endpoint_text(endpoint);
  async::Timed<std::tuple<error_code>> connected =
      co_await async::with_timeout(impl->socket.async_connect(endpoint, use_tuple), timeout);
  // Either the deadline passed and there is no value, or the connect finished with an error; an
  // aborted connect is also worded as a time-out.
  if (!connected || std::get<0>(*connected)) {
    std::string why = impl->timed_out_text();
    if (connected && std::get<0>(*connected) != asio::error::operation_aborted) {
      why = std::get<0>(*connected).message();
    }
    impl->close();
    co_return network(fmt::format("s7 connect to {}: {}", where, why));
  }
  error_code ignored;
  // Sends small requests at once instead of letting TCP hold them back to merge them. A failure
  // costs only latency, so it is ignored.
  impl->socket.set_option(tcp::no_delay(true), ignored);

  const Bytes cr = connection_request(rack_slot);
  Io<Bytes> cc = co_await impl->exchange(cr);
  if (!cc) {
    if (auto e = Impl::send_error(cc.error(), cr)) co_return std::unexpected(*e);
    co_return std::unexpected(handshake_read_error(cc.error()));
  }
  const Decoded<Tpdu> confirm = decode_tpdu(*cc);
  if (!confirm) co_return protocol(fmt::format("s7 decode COTP CR response: {}", confirm.error()));
  // Setup communication may start only on a confirmed COTP connection.
  if (confirm->code != TpduCode::connect_confirm) {
    co_return protocol(fmt::format("s7 handshake: expected COTP ConnectConfirm, got {}", confirm->debug));
  }

  const Bytes setup = data_tpdu(setup_request());
  Io<Bytes> ack = co_await impl->exchange(setup);
  if (!ack) {
    if (auto e = Impl::send_error(ack.error(), setup)) co_return std::unexpected(*e);
    co_return std::unexpected(handshake_read_error(ack.error()));
  }
  const Decoded<Tpdu> data = decode_tpdu(*ack);
  if (!data) co_return protocol(fmt::format("s7 decode COTP setup ack: {}", data.error()));
  if (data->code != TpduCode::data) {
    co_return protocol(fmt::format("s7 handshake: expected COTP Data for setup ack, got {}", data->debug));
  }
  const Decoded<Header> header = decode_header(data->user_data);
  if (!header) co_return protocol(fmt::format("s7 decode S7 setup ack header: {}", header.error()));
  if (header->type != PduType::ack_data) {
    co_return protocol(fmt::format("s7 handshake: setup ack has unexpected pdu type {}",
                                   pdu_type_name(header->type)));
  }
  const Decoded<std::uint16_t> granted = decode_setup_parameter(header->rest);
  if (!granted) co_return protocol(fmt::format("s7 decode NegotiateResponse: {}", granted.error()));
  // The controller may lower the size but not raise it above the proposal: a grant of 240 gives
  // 240, a grant of 960 gives 480.
  impl->pdu_size = std::min(*granted, kProposedPduSize);
  impl->pdu_reference = 0;
  co_return Session(std::move(impl));
}

asio::awaitable<Result<std::vector<ItemRead>>> Session::read(std::span<const S7Item> items) {
  // Planning comes before any traffic, so an item that cannot fit fails the read with nothing sent
  // and the session still open.
  Result<std::vector<Batch>> batches = plan_reads(items, impl_->pdu_size);
  if (!batches) co_return std::unexpected(batches.error());
  std::vector<ItemRead> values;
  values.reserve(items.size());
  Bytes answer;
  for (const Batch& b : *batches) {
    const Bytes pdu = read_request(++impl_->pdu_reference, items.subspan(b.first, b.count));
    Result<Header> h = co_await impl_->job(pdu, "read", answer);
    if (!h) co_return std::unexpected(h.error());
    const std::size_t need = std::size_t{h->param_length} + h->data_length;
    // Bytes beyond the two announced lengths are tolerated; fewer are not. With param_len 2 and
    // data_len 8, at least 10 must be present.
    if (need > h->rest.size()) {
      impl_->close();
      co_return protocol(fmt::format(
          "s7 read: response truncated (header says param_len={} + data_len={} = {}, have {})",
          h->param_length, h->data_length, need, h->rest.size()));
    }
    // Passing b.first makes messages count across the whole call: in a batch starting at 20, its
    // fourth item is named 23.
    Result<std::vector<ItemRead>> got = parse_read_items(h->rest.subspan(h->param_length, h->data_length), b.count, b.first);
    if (!got) {
      impl_->close();
      co_return std::unexpected(got.error());
    }
    // Batches are in item order, so values[i] answers items[i]. An item the device refused takes
    // its place as an error and does not fail the read.
    for (ItemRead& v : *got) values.push_back(std::move(v));
  }
  co_return values;
}

asio::awaitable<Result<void>> Session::write(std::span<const S7Item> items,
                                             std::span<const Bytes> values) {
  Result<std::vector<Batch>> batches = plan_writes(items, values, impl_->pdu_size);
  if (!batches) co_return std::unexpected(batches.error());
  Bytes answer;
  for (const Batch& b : *batches) {
    // Items and values are cut by the same batch, so values[i] must belong to items[i].
    const Bytes pdu = write_request(++impl_->pdu_reference, items.subspan(b.first, b.count),
                                    values.subspan(b.first, b.count));
    Result<Header> h = co_await impl_->job(pdu, "write", answer);
    // Earlier batches have already been written when a later one fails; nothing is rolled back.
    if (!h) co_return std::unexpected(h.error());
    // An answer cut short tells nothing of what was written.
    if (h->param_length > h->rest.size()) {
      impl_->close();
      co_return std::unexpected(DaemonError::unanswered(DaemonError::protocol(fmt::format(
          "s7 write: response truncated (param_len={}, have {})", h->param_length, h->rest.size()))));
    }
    // After the parameter comes one return code per item, in request order.
    const ByteSpan codes = h->rest.subspan(h->param_length);
    if (codes.size() < b.count) {
      impl_->close();
      co_return std::unexpected(DaemonError::unanswered(DaemonError::protocol(fmt::format(
          "s7 decode WriteVarResponse: buffer too short: need {} bytes, have {}", b.count, codes.size()))));
    }
    for (std::size_t k = 0; k < b.count; ++k) {
      if (codes[k] != 0xFF) {
        // Reports the first refused item only; others in the same request may have been written.
        // The answer was complete, so the session stays open and the error is not marked
        // unanswered.
        co_return protocol(fmt::format("s7 write: item {} return code {} (expected 0xFF)", b.first + k,
                                       hex_byte(codes[k])));
      }
    }
  }
  co_return Result<void>{};
}

}  // namespace brenvo::driver::s7
