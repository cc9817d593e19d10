/*
 * Carries many push messages at once over one TLS connection by driving an nghttp2 client session.
 * start() turns an exchange into a stream, and flush() moves what the session wants to send to the
 * socket. read() feeds received bytes to the session, whose callbacks fill in the exchanges and
 * report their outcome to ConnectionEvents. streams_ holds the exchanges in flight; one is taken
 * out before its outcome is reported, so a later callback for the same stream finds nothing. No
 * room is offered until the peer's first SETTINGS, and die() closes the socket and hands back
 * whatever is still in streams_.
 */
#include "push/transport/h2_connection.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace sunup::push {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using TLSStream = asio::ssl::stream<tcp::socket>;

// Enough output gathered from the session to make one TLS write worth it.
constexpr std::size_t kWriteChunk = 64 * 1024;

// HTTP/2 has no reason phrase, so the text is made from the code: 201 gives "201 Created", a code
// Beast does not know gives the number alone.
std::string statusText(int status) {
  const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  std::string text = std::to_string(status);
  if (!reason.empty() && reason != "<unknown-status>") {
    text += ' ';
    text.append(reason.data(), reason.size());
  }
  return text;
}

// Points into the strings without copying, so both must stay alive and unmoved until
// nghttp2_submit_request() has made its own copies, as NGHTTP2_NV_FLAG_NONE asks. The casts are
// needed because nghttp2_nv has non-const pointers.
nghttp2_nv header(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

class H2Connection final : public PoolConnection {
 public:
  H2Connection(std::unique_ptr<TLSStream> stream, ConnectionEvents& events, std::string userAgent, H2Limits limits)
      : stream_(std::move(stream)), events_(events), userAgent_(std::move(userAgent)), limits_(limits),
        peerStreams_(std::min(limits.defaultStreams, limits.maxStreams)) {}

  ~H2Connection() override {
    if (session_) nghttp2_session_del(session_);
  }

  // Separate from the constructor because read() and flush() use shared_from_this(), which needs a
  // shared_ptr that already owns the object. If a step fails after session_ was made, the
  // destructor frees it.
  Result<void> begin() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return fail("cannot set up HTTP/2");
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Connection::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Connection::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Connection::onStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Connection::onFrame);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, &H2Connection::onNotSent);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Our own count keeps within the peer's limit; nghttp2 need not queue.
    nghttp2_option_set_peer_max_concurrent_streams(opt, static_cast<uint32_t>(peerStreams_));
    const int rv = nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return fail(std::string("cannot set up HTTP/2: ") + nghttp2_strerror(rv));
    // We push nothing back and need no more than the default window.
    const std::array<nghttp2_settings_entry, 1> settings{{{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}}};
    // SETTINGS must be the first frame a client sends. This only queues it; flush() below puts it
    // on the wire.
    if (int s = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()); s != 0)
      return fail(std::string("cannot set up HTTP/2: ") + nghttp2_strerror(s));
    read();
    flush();
    return {};
  }

  std::size_t room() const override {
    // The peer's first SETTINGS tell how many streams it takes.
    if (!usable() || !settled_) return 0;
    // The peer may lower its limit below the streams already open. At 10 with 40 in flight the
    // unsigned difference would wrap round to a huge number, so the answer is 0.
    return peerStreams_ > streams_.size() ? peerStreams_ - streams_.size() : 0;
  }
  std::size_t active() const override { return streams_.size(); }
  std::size_t streamLimit() const override { return settled_ ? peerStreams_ : 0; }
  std::size_t openingStreamLimit() const override { return settled_ ? openingStreams_ : 0; }
  bool multiplexed() const override { return true; }
  bool settling() const override { return usable() && !settled_; }
  bool usable() const override { return !dead_ && !goaway_; }

  void start(const PushExchangePtr& x) override {
    std::vector<nghttp2_nv> nv;
    static const std::string kMethod = ":method", kPost = "POST", kScheme = ":scheme", kHTTPS = "https",
                             kAuthority = ":authority", kPath = ":path", kUserAgent = "user-agent",
                             kLength = "content-length";
    const std::string length = std::to_string(x->body.size());
    nv.push_back(header(kMethod, kPost));
    nv.push_back(header(kScheme, kHTTPS));
    nv.push_back(header(kAuthority, x->target.authority));
    nv.push_back(header(kPath, x->target.path));
    nv.push_back(header(kUserAgent, userAgent_));
    std::vector<std::string> lower;
    // HTTP/2 wants field names in lower case, and header() keeps pointers to the lowered copies.
    // Without the reserve a growing vector would move the strings and leave earlier entries of
    // `nv` pointing at old storage.
    lower.reserve(x->headers.size());
    for (const auto& [name, value] : x->headers) {
      lower.push_back(name);
      std::transform(lower.back().begin(), lower.back().end(), lower.back().begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      nv.push_back(header(lower.back(), value));
    }
    nv.push_back(header(kLength, length));

    nghttp2_data_provider provider{};
    provider.source.ptr = x.get();
    provider.read_callback = &H2Connection::readBody;
    // The exchange may have been on another connection before. What that left must not count here,
    // above all bodySent, which is where readBody() starts.
    x->bodySent = 0;
    x->response = {};
    x->answerBytes = 0;
    const int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &provider, x.get());
    if (id < 0) {
      // Out of stream ids: this connection has done its work.
      goaway_ = true;
      events_.refused(*this, x);
      return;
    }
    x->streamId = id;
    x->connection = this;
    // The session has only a bare pointer to the exchange; this entry shares its ownership. It has
    // to be made before flush(), during which onNotSent() may already look up the id.
    streams_.emplace(id, x);
    flush();
  }

  // The id alone does not prove that the stream belongs to x, whose streamId may date from a
  // stream that has ended, hence the comparison of pointers. Once the entry is erased, the close
  // that follows the reset reports nothing.
  void abandon(PushExchange& x) override {
    auto it = streams_.find(x.streamId);
    if (it == streams_.end() || it->second.get() != &x) return;
    streams_.erase(it);
    if (!dead_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, x.streamId, NGHTTP2_CANCEL);
      flush();
    }
  }

  void close(const std::string& cause) override { die(cause); }

 private:
  static H2Connection& self(void* user) { return *static_cast<H2Connection*>(user); }

  PushExchangePtr find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // nghttp2 calls this whenever it can send more of the body, with `length` as the most it takes.
  // A body of 20,000 bytes and a length of 16,384 go as 16,384 and then 3,616 bytes, the second
  // with the EOF flag that ends the request. An empty body gives 0 bytes and EOF at once.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto& x = *static_cast<PushExchange*>(source->ptr);
    const std::size_t n = std::min(length, x.body.size() - x.bodySent);
    std::memcpy(buf, x.body.data() + x.bodySent, n);
    x.bodySent += n;
    if (x.bodySent == x.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto x = self(user).find(frame->hd.stream_id);
    if (!x) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      std::from_chars(v.data(), v.data() + v.size(), status);
      // A final answer replaces any interim one ("100 Continue").
      x->response.status = status;
    } else if (n == "retry-after") {
      x->response.retryAfter = std::string(v);
    }
    return 0;
  }

  // Counts the answer's body and drops its bytes. With a limit of 65,536 a body of exactly that
  // size passes and one byte more fails the message. The stream leaves streams_ here, so neither
  // further chunks nor its close report it a second time.
  static int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t*, size_t len, void* user) {
    H2Connection& c = self(user);
    auto x = c.find(id);
    if (!x) return 0;
    x->answerBytes += len;
    if (x->answerBytes > c.limits_.maxAnswerBytes) {
      c.streams_.erase(id);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      c.events_.failed(c, x, Error("response body exceeds " + std::to_string(c.limits_.maxAnswerBytes) + " bytes"));
    }
    return 0;
  }

  // Judges the stream by what arrived before it closed. A final status makes it an answer whatever
  // the close code, so a reset after the answer does no harm; an interim status such as 100, or
  // none at all (0), leaves the message unanswered.
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    H2Connection& c = self(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    PushExchangePtr x = std::move(it->second);
    c.streams_.erase(it);
    if (x->response.status >= 200) {
      x->response.statusText = statusText(x->response.status);
      c.events_.answered(c, x);
    } else if (code == NGHTTP2_REFUSED_STREAM) {
      // Also how nghttp2 ends the streams above a GOAWAY's last-stream-id.
      c.events_.refused(c, x);
    } else {
      // Unlike a refusal, this does not tell whether the peer acted on the message, so it goes to
      // lost(), where the pool is stricter about sending again.
      c.events_.lost(c, x, std::string("stream reset by the push service: ") + nghttp2_http2_strerror(code));
    }
    c.events_.roomChanged(c);
    return 0;
  }

  // A request that never left (the peer went away first) opened no stream,
  // so no close follows: it goes again elsewhere.
  static int onNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Connection& c = self(user);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    PushExchangePtr x = std::move(it->second);
    c.streams_.erase(it);
    c.events_.refused(c, x);
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Connection& c = self(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      // Any SETTINGS frame may change the limit, not only the first; one
      // that leaves it out keeps the last value (RFC 9113, 6.5.3).
      for (size_t i = 0; i < frame->settings.niv; ++i) {
        if (frame->settings.iv[i].settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS)
          c.peerStreams_ = std::min<std::size_t>(frame->settings.iv[i].value, c.limits_.maxStreams);
      }
      // After the loop, so that a first frame without the setting records the assumed number.
      // Later frames leave it alone: it tells the pool what a new connection may start with.
      if (!c.settled_) c.openingStreams_ = c.peerStreams_;
      c.settled_ = true;
      c.events_.roomChanged(c);
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      // Set before the events go out, so the share the pool then works out already leaves this
      // connection out. Streams the peer still handles run to their end.
      c.goaway_ = true;
      c.goawayCode_ = nghttp2_http2_strerror(frame->goaway.error_code);
      c.events_.wentAway(c, c.goawayCode_);
      c.events_.roomChanged(c);
    }
    return 0;
  }

  // Why the peer's end came: its GOAWAY, when it sent one, says more than
  // the closed socket that follows.
  std::string peerEnd(std::string cause) const {
    if (goawayCode_.empty()) return cause;
    return "the push service went away (GOAWAY " + goawayCode_ + ")";
  }

  // Keeps one read pending, whose handler holds the connection alive. Received frames can make the
  // session queue replies, such as the acknowledgement of SETTINGS or a PING, so each batch is
  // followed by flush(). That may end the connection, hence the test before reading on.
  void read() {
    stream_->async_read_some(asio::buffer(input_), [self = shared()](const error_code& ec, std::size_t n) {
      if (self->dead_) return;
      if (ec) return self->die(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                                   ? self->peerEnd("the push service closed the connection")
                                   : ec.message());
      const ssize_t rv = nghttp2_session_mem_recv(self->session_, self->input_.data(), n);
      if (rv < 0) return self->die(std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(rv)));
      self->flush();
      if (!self->dead_) self->read();
    });
  }

  // One write runs at a time, and output_ must not change until it ends. A call made meanwhile
  // returns at once; the write's completion calls flush() again and picks up what has gathered in
  // the session.
  void flush() {
    if (dead_ || writing_) return;
    output_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return die(std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      // The memory from mem_send is valid only until the next call, hence the copy. The size is
      // tested after appending, so a batch may pass the mark: four pieces of 16,393 bytes make
      // 65,572.
      output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (output_.size() >= kWriteChunk) break;
    }
    // With nothing left to send, the connection may have served its time. A GOAWAY alone does not
    // end it while streams are still open.
    if (output_.empty()) {
      // Both sides are done (a GOAWAY answered, nothing left in flight).
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
        die(peerEnd("the push service closed the connection"));
      else if (goaway_ && streams_.empty())
        die(peerEnd("out of stream ids"));
      return;
    }
    writing_ = true;
    asio::async_write(*stream_, asio::buffer(output_), [self = shared()](const error_code& ec, std::size_t) {
      self->writing_ = false;
      if (self->dead_) return;
      if (ec) return self->die(ec.message());
      self->flush();
    });
  }

  // dead_ is set first, so the read and write handlers woken by the closed socket return without
  // using the session, and the pool finds usable() false. streams_ is emptied before closed(), so
  // active() is 0 as well and the pool's next dispatch can drop the connection.
  void die(const std::string& cause) {
    if (dead_) return;
    dead_ = true;
    error_code ignored;
    stream_->next_layer().close(ignored);
    std::vector<PushExchangePtr> unanswered;
    for (auto& [id, x] : streams_) unanswered.push_back(std::move(x));
    streams_.clear();
    events_.closed(*this, std::move(unanswered), cause);
  }

  std::shared_ptr<H2Connection> shared() { return std::static_pointer_cast<H2Connection>(shared_from_this()); }

  std::unique_ptr<TLSStream> stream_;
  ConnectionEvents& events_;
  const std::string userAgent_;
  const H2Limits limits_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, PushExchangePtr> streams_;
  std::size_t peerStreams_;
  std::size_t openingStreams_ = 0;  // peerStreams_ after the first SETTINGS
  bool settled_ = false;
  bool goaway_ = false;
  std::string goawayCode_;  // of the peer's GOAWAY, once it sent one
  bool dead_ = false;
  bool writing_ = false;
  std::array<uint8_t, 16 * 1024> input_{};
  std::string output_;
};

}  // namespace

Result<std::shared_ptr<PoolConnection>> startH2Connection(std::unique_ptr<TLSStream> stream,
                                                          ConnectionEvents& events, const std::string& userAgent,
                                                          H2Limits limits) {
  auto c = std::make_shared<H2Connection>(std::move(stream), events, userAgent, limits);
  if (auto ok = c->begin(); !ok) return fail(ok.error());
  return c;
}

}  // namespace sunup::push
