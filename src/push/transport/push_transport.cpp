/*
 * Sends messages over a few event loops, each with its own thread and its own connection pools by
 * origin. A batch is turned into exchanges on the caller's thread, then handed to one loop, picked
 * in turn, whose pools submit them; answers come back through each message's callback. While a
 * loop runs, its pools are touched only there, so work for them is posted to it. The loops share
 * the settings, the TLS context and the origins' states, which must outlive every pool.
 */
#include "push/transport/push_transport.h"

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/thread_name.h"
#include "push/transport/origin_pool.h"

namespace sunup::push {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// One event loop and the pools on it.
struct Loop {
  Loop(const PoolSettings& s, OriginStates& o, std::size_t i) : settings(s), origins(o), index(i) {}
  const PoolSettings& settings;
  OriginStates& origins;
  const std::size_t index;
  asio::io_context io{1};
  // Keeps run() from returning when nothing is pending, so the thread lasts until io.stop().
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unordered_map<std::string, std::unique_ptr<OriginPool>> pools;  // by origin; only on the loop
  asio::steady_timer janitor{io};
  std::thread thread;

  OriginPool& pool(const PushTarget& t) {
    auto& p = pools[t.origin];
    if (!p) p = std::make_unique<OriginPool>(io.get_executor(), settings, t, origins.of(t.origin), index);
    return *p;
  }

  // Closes idle connections and drops pools with nothing left, so origins
  // from browsers' subscriptions cannot pile up.
  void sweep(std::chrono::milliseconds every) {
    janitor.expires_after(every);
    janitor.async_wait([this, every](const error_code& ec) {
      if (ec) return;
      for (auto& [origin, p] : pools) p->closeIdle();
      // Dropping a pool also lets go of its OriginState, which the registry can then sweep once
      // nothing else holds it.
      std::erase_if(pools, [](const auto& entry) { return entry.second->empty(); });
      sweep(every);
    });
  }
};

std::size_t defaultLoops() {
  // Network work is about a fifth of a message's cost next to its crypto:
  // a loop for every four cores, rounded up, so that 15 cores get four.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // 1 core gives 4 / 4 = 1 loop, 5 give 8 / 4 = 2, and 64 give 16, cut to 4.
  return std::clamp<std::size_t>((cores + 3) / 4, 1, 4);
}

}  // namespace

struct PushTransport::Impl {
  Options options;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  PoolSettings settings;
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::size_t> next{0};
  std::unique_ptr<OriginStates> origins;
  std::vector<std::unique_ptr<Loop>> loops;

  // Stops every loop before joining any, so that they wind down together. The pools may be cleared
  // from this thread only after the joins, since until then a loop may still be using them. A loop
  // whose thread failed to start is not joinable and is passed over.
  ~Impl() {
    for (auto& l : loops) l->io.stop();
    for (auto& l : loops)
      if (l->thread.joinable()) l->thread.join();
    // Pools close their connections while the loops still exist.
    for (auto& l : loops) l->pools.clear();
  }
};

Result<std::unique_ptr<PushTransport>> PushTransport::create(Options options) {
  auto m = std::make_unique<Impl>();
  m->options = std::move(options);
  const Options& o = m->options;
  try {
    error_code ec;
    // Each step runs only while ec is clear, so the error reported is that of the first step that
    // failed.
    m->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
    if (!ec) m->tls.set_default_verify_paths(ec);
    if (!ec && !o.extraTrustFile.empty()) m->tls.load_verify_file(o.extraTrustFile, ec);
    if (!ec) m->tls.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return fail("failed to set up TLS for push services: " + ec.message());
    // ALPN wants each name behind its length byte, the preferred one first. sizeof counts the
    // closing NUL, hence the - 1. Unlike most OpenSSL calls, this one returns 0 on success.
    static constexpr unsigned char kProtocols[] = "\x02h2\x08http/1.1";
    if (SSL_CTX_set_alpn_protos(m->tls.native_handle(), kProtocols, sizeof kProtocols - 1) != 0)
      return fail("failed to set up TLS for push services: cannot offer h2");
  } catch (const std::exception& e) {
    return fail(std::string("failed to set up TLS for push services: ") + e.what());
  }
  const std::size_t loops = o.loops ? o.loops : defaultLoops();
  PoolSettings& s = m->settings;
  s.connectTimeout = o.connectTimeout;
  s.timeout = o.timeout;
  s.userAgent = o.userAgent;
  s.maxAnswerBytes = o.maxBodyBytes;
  s.allowAddress = o.allowAddress;
  s.tls = &m->tls;
  s.h2 = o.h2;
  s.h2.maxAnswerBytes = o.maxBodyBytes;
  // Each loop has its own share of an origin's connections.
  s.maxH2Connections = std::max<std::size_t>(1, o.maxH2ConnectionsPerOrigin / loops);
  // The floor of one can take the total past the option: 3 connections over 4 loops come to 0
  // each, raised to 1, so 4 in all.
  s.maxH1Connections = std::max<std::size_t>(1, o.maxH1ConnectionsPerOrigin / loops);
  s.idleTimeout = o.idleTimeout;
  s.connectionsOpened = &m->opened;
  // Half the idle time, kept within 100 ms and 10 s: 60 s gives 30 s, cut to 10 s. A connection
  // can outstay its idle time by about one interval.
  const auto every = std::clamp<std::chrono::milliseconds>(o.idleTimeout / 2, std::chrono::milliseconds(100),
                                                           std::chrono::milliseconds(10000));
  m->origins = std::make_unique<OriginStates>(loops, s.maxH2Connections * std::min(s.h2.defaultStreams, s.h2.maxStreams),
                                               o.maxInFlightPerOrigin, o.metrics);
  for (std::size_t i = 0; i < loops; ++i) {
    m->loops.push_back(std::make_unique<Loop>(m->settings, *m->origins, i));
    Loop& l = *m->loops.back();
    // Armed before the thread starts, because a timer must not be used from two threads at once.
    l.sweep(every);
    l.thread = std::thread([&l, i] {
      nameThisThread("push-loop-" + std::to_string(i));
      l.io.run();
    });
  }
  return std::unique_ptr<PushTransport>(new PushTransport(std::move(m)));
}

PushTransport::PushTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PushTransport::~PushTransport() = default;

std::uint64_t PushTransport::connectionsOpened() const { return impl_->opened; }

// The pointer returned points at the bound but shares ownership of the whole state, so the state
// stays alive, and unswept, while the caller holds it. Null when the URL does not parse.
std::shared_ptr<const std::atomic<std::size_t>> PushTransport::inFlightBound(std::string_view url) {
  // The pools' name for the origin; asked once per origin a fan-out meets.
  auto target = parsePushTarget(std::string(originOf(url)) + "/");
  if (!target) return nullptr;
  auto state = impl_->origins->of(target->origin);
  return {state, &state->bound()};
}

std::vector<PushTransport::OriginReport> PushTransport::originReports() const {
  std::vector<OriginReport> out;
  for (const auto& s : impl_->origins->all()) out.push_back({s->origin(), s->report()});
  return out;
}
std::size_t PushTransport::loops() const { return impl_->loops.size(); }

void PushTransport::post(const Context::Ptr& ctx, const std::string& url, Headers headers, std::string body,
                         Callback done) {
  std::vector<Post> one;
  one.push_back({url, std::nullopt, std::move(headers), std::move(body), std::move(done)});
  postAll(ctx, std::move(one));
}

// One deadline covers the whole batch. A URL that does not parse gets its error on the calling
// thread, before this returns, and does not hold back the others.
void PushTransport::postAll(const Context::Ptr& ctx, std::vector<Post> posts) {
  std::vector<PushExchangePtr> exchanges;
  exchanges.reserve(posts.size());
  const auto deadline = PushExchange::Clock::now() + impl_->options.timeout;
  for (auto& p : posts) {
    auto target = p.target ? Result<PushTarget>(std::move(*p.target)) : parsePushTarget(p.url);
    if (!target) {
      p.done(fail("Post \"" + p.url + "\": " + target.error().message()));
      continue;
    }
    auto x = std::make_shared<PushExchange>();
    x->url = std::move(p.url);
    x->target = std::move(*target);
    x->headers = std::move(p.headers);
    x->body = std::move(p.body);
    x->ctx = ctx;
    x->deadline = deadline;
    x->done = std::move(p.done);
    exchanges.push_back(std::move(x));
  }
  if (exchanges.empty()) return;
  // One hop for the lot: each is a cross-thread wake of the loop.
  Loop& l = *impl_->loops[impl_->next++ % impl_->loops.size()];
  asio::post(l.io, [&l, exchanges = std::move(exchanges)]() mutable {
    // C++17 evaluates pool(x->target) before the argument of submit, so x still holds its exchange
    // when the target is read.
    for (auto& x : exchanges) l.pool(x->target).submit(std::move(x));
  });
}

void PushTransport::endCancelled() {
  for (auto& l : impl_->loops) {
    asio::post(l->io, [&l = *l] {
      for (auto& [origin, p] : l.pools) p->endCancelled();
    });
  }
}

// Blocks until `done` has run, so a call from a loop's own thread could wait on itself for good. A
// cancel makes every pool look through its messages, but only those whose context is cancelled
// end.
Result<PushTransport::Response> PushTransport::postAndWait(const Context::Ptr& ctx, const std::string& url,
                                                            Headers headers, std::string body) {
  std::promise<Result<Response>> answer;
  auto result = answer.get_future();
  Context::Subscription watch;
  if (ctx) watch = ctx->onCancel([this] { endCancelled(); });
  post(ctx, url, std::move(headers), std::move(body),
       [&answer](Result<Response> r) { answer.set_value(std::move(r)); });
  return result.get();
}

}  // namespace sunup::push
