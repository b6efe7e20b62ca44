#include "api/http_server.h"

#include <atomic>
#include <iterator>
#include <list>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/handler_placement.h"
#include "api/host_check.h"
#include "api/http_connection.h"
#include "platform/descriptor_limit.h"
#include "platform/socket_inherit.h"

namespace zevu::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Listener::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string address;
  std::atomic<bool> closed = false;
  ServerLimits limits;
  // What every connection is built from; set while serve() runs.
  std::optional<ConnectionParts> parts;
  asio::steady_timer retry{ioc};
  // Every open connection, oldest first; touched on the I/O thread only.
  std::list<std::weak_ptr<HttpConnection>> connections;
  std::atomic<std::size_t> openCount = 0;
  std::atomic<bool> failAccepts = false;
  std::atomic<std::uint64_t> failedAccepts = 0;

  void acceptNext();
  void onAccepted(boost::system::error_code ec, tcp::socket socket);
  void onReadable(const boost::system::error_code& ec);
  void retryLater();
  void startConnection(tcp::socket socket);
  bool makeRoom();
  void shutdownAll();
};

void Listener::Impl::acceptNext() {
  if (closed) return;
  if (kAcceptAfterReadiness) {
    acceptor.async_wait(tcp::acceptor::wait_read,
                        [this](const boost::system::error_code& ec) { onReadable(ec); });
    return;
  }
  if (failAccepts) {
    asio::post(ioc, [this] { onAccepted(asio::error::no_descriptors, tcp::socket(ioc)); });
    return;
  }
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccepted(ec, std::move(socket));
  });
}

void Listener::Impl::onAccepted(boost::system::error_code ec, tcp::socket socket) {
  if (closed || ec == asio::error::operation_aborted) return;
  if (!ec && failAccepts) ec = asio::error::no_descriptors;
  if (ec) return retryLater();
  if (makeNonInheritable(static_cast<std::intptr_t>(socket.native_handle()))) {
    startConnection(std::move(socket));
  }
  acceptNext();
}

void Listener::Impl::onReadable(const boost::system::error_code& ec) {
  if (closed || ec == asio::error::operation_aborted) return;
  Result<std::optional<std::intptr_t>> accepted = fail("accept: too many open files");
  if (!failAccepts) accepted = acceptNonInheritable(acceptor.native_handle());
  if (!accepted) return retryLater();
  if (*accepted) {
    tcp::socket socket(ioc);
    boost::system::error_code assignError;
    socket.assign(acceptor.local_endpoint().protocol(),
                  static_cast<tcp::socket::native_handle_type>(**accepted), assignError);
    if (!assignError) startConnection(std::move(socket));
  }
  acceptNext();
}

void Listener::Impl::retryLater() {
  ++failedAccepts;
  retry.expires_after(kAcceptRetryPause);
  retry.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) acceptNext();
  });
}

void Listener::Impl::startConnection(tcp::socket socket) {
  if (!makeRoom()) {
    boost::system::error_code ec;
    socket.close(ec);
    return;
  }
  connections.emplace_back();
  auto entry = std::prev(connections.end());
  auto connection = std::make_shared<HttpConnection>(std::move(socket), *parts, [this, entry] {
    connections.erase(entry);
    --openCount;
  });
  *entry = connection;
  ++openCount;
  connection->start();
}

// At the limit, the connection to close is one that is closing anyway, else the one that has
// waited longest for a whole request (a client holding a connection it does not use, or
// sending slowly), else the one whose answer has waited longest to be taken. Connections whose
// handler runs are kept; when only those are open, the newcomer is refused.
bool Listener::Impl::makeRoom() {
  if (connections.size() < limits.maxConnections) return true;
  std::shared_ptr<HttpConnection> victim;
  auto rank = [](HttpConnection::Phase phase) {
    switch (phase) {
      case HttpConnection::Phase::closing:
        return 0;
      case HttpConnection::Phase::reading:
        return 1;
      case HttpConnection::Phase::writing:
        return 2;
      case HttpConnection::Phase::handling:
        break;
    }
    return 3;
  };
  for (const auto& weak : connections) {
    auto connection = weak.lock();
    if (!connection || rank(connection->phase()) == 3) continue;
    if (!victim || rank(connection->phase()) < rank(victim->phase()) ||
        (rank(connection->phase()) == rank(victim->phase()) &&
         connection->since() < victim->since())) {
      victim = connection;
    }
  }
  if (!victim) return false;
  victim->abort();
  return true;
}

void Listener::Impl::shutdownAll() {
  boost::system::error_code ec;
  retry.cancel();
  acceptor.close(ec);
  // abort() takes each connection off the list; walk a copy.
  auto open = connections;
  for (auto& weak : open) {
    if (auto connection = weak.lock()) connection->abort();
  }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() = default;

std::string Listener::boundAddress() const { return impl_->address; }

std::uint64_t Listener::failedAccepts() const { return impl_->failedAccepts; }

std::size_t Listener::openConnections() const { return impl_->openCount; }

void Listener::failAcceptsForTesting(bool on) { impl_->failAccepts = on; }

void Listener::close() {
  if (impl_->closed.exchange(true)) return;
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->shutdownAll(); });
}

Result<std::unique_ptr<Listener>> listen(std::string_view address) {
  std::string context = "listen tcp " + std::string(address);
  auto split = splitHostPort(address);
  if (!split) return fail(context + ": missing port in address");
  unsigned long port = 0;
  if (!split->port.empty()) {
    if (split->port.size() > 5 ||
        split->port.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoul(split->port)) > 65535) {
      return fail(context + ": invalid port");
    }
  }
  boost::system::error_code ec;
  std::string host = split->host == "localhost" ? "127.0.0.1" : split->host;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail(context + ": " + ec.message());

  auto impl = std::make_unique<Listener::Impl>();
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return fail(context + ": socket: " + ec.message());
  if (auto marked = makeNonInheritable(static_cast<std::intptr_t>(acceptor.native_handle()));
      !marked) {
    return wrapError(context, marked.error());
  }
  // An IPv4-mapped address is reached over IPv4, which an IPv6-only socket never sees; Windows
  // makes every IPv6 socket IPv6-only unless told otherwise.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    if (acceptor.set_option(asio::ip::v6_only(false), ec); ec)
      return fail(context + ": " + ec.message());
  }
  if (kReuseListenAddress) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return fail(context + ": bind: " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail(context + ": listen: " + ec.message());
  }
  if (kAcceptAfterReadiness) {
    if (acceptor.non_blocking(true, ec); ec) return fail(context + ": " + ec.message());
  }
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return fail(context + ": " + ec.message());
  std::string boundHost = bound.address().to_string();
  impl->address = bound.address().is_v6() ? "[" + boundHost + "]" : boundHost;
  impl->address += ":" + std::to_string(bound.port());
  return std::make_unique<Listener>(std::move(impl));
}

Status serve(Listener& listener, Handler handler, const ServerLimits& limits) {
  auto& impl = listener.impl();
  if (impl.closed) return {};
  // Without it a few hundred connections and the runs' pipes could exhaust a soft limit of
  // 1024 long before the connection limit is reached; where it cannot be raised, the
  // connection limit and the accept pause still hold.
  (void)raiseDescriptorLimit();
  impl.limits = limits;
  Status outcome;
  {
    asio::thread_pool pool(kPoolThreads);
    HandlerRunner runner(impl.ioc, &pool, std::move(handler));
    impl.parts.emplace(ConnectionParts{impl.ioc, &pool, runner, impl.limits});
    try {
      impl.acceptNext();
      // One I/O thread: every connection's state is touched by it alone. It runs the handlers
      // that never wait; the others run on the pool or threads of their own and hold the I/O
      // context's work until they have handed their answer back.
      impl.ioc.run();
    } catch (const std::exception& e) {
      outcome = fail(std::string("serve: ") + e.what());
    }
    pool.join();
    impl.parts.reset();
  }
  if (!outcome) return outcome;
  if (!impl.closed) return fail("serve: stopped unexpectedly");
  return {};
}

}  // namespace zevu::api
