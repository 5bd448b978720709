#include "rabbit/connection.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "rabbit/channel.h"
#include "rabbit/io_thread_internal.h"
#include "rabbit/login_internal.h"
#include "rabbit/url.h"

namespace rabbit {
namespace {

// Verifies the broker's certificate as OpenSSL would and keeps the reason of
// a failure in *arg (an int): the client library reports only that it failed.
int recordVerifyError(X509_STORE_CTX* store, void* arg) {
  int ok = X509_verify_cert(store);
  if (ok <= 0) *static_cast<int*>(arg) = X509_STORE_CTX_get_error(store);
  return ok;
}

}  // namespace

base::Result<std::shared_ptr<Connection>> Connection::Open(const std::string& url,
                                                           const std::string& name) {
  auto target = ParseTarget(url);
  if (!target) return base::Fail(target.error());
  const Target& t = *target;

  amqp_connection_state_t st = amqp_new_connection();
  if (st == nullptr) return base::Fail(base::Errorf("rabbit: out of memory"));
  // From here on st is destroyed on every failure path.
  struct Guard {
    amqp_connection_state_t s;
    ~Guard() {
      if (s) amqp_destroy_connection(s);
    }
  } guard{st};

  amqp_socket_t* sock = t.ssl ? amqp_ssl_socket_new(st) : amqp_tcp_socket_new(st);
  if (sock == nullptr) return base::Fail(base::Errorf("rabbit: cannot create socket"));
  SSL_CTX* ctx = nullptr;
  int verifyError = X509_V_OK;
  if (t.ssl) {
    // The library loads no trust store by default: use the system's, and
    // check that the certificate names the host we dialled.
    ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
    if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return base::Fail(base::Errorf("rabbit: cannot load the system trust store"));
    }
    amqp_ssl_socket_set_verify_peer(sock, 1);
    amqp_ssl_socket_set_verify_hostname(sock, 1);
    SSL_CTX_set_cert_verify_callback(ctx, recordVerifyError, &verifyError);
  }
  timeval connectTimeout{t.connectTimeout, 0};
  int rc = amqp_socket_open_noblock(sock, t.host.c_str(), t.port,
                                    t.connectTimeout > 0 ? &connectTimeout : nullptr);
  // verifyError lives only for this call; a later check uses OpenSSL's own.
  if (ctx != nullptr) SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr);
  if (rc != AMQP_STATUS_OK) {
    std::string why = amqp_error_string2(rc);
    if (rc == AMQP_STATUS_SSL_PEER_VERIFY_FAILED && verifyError != X509_V_OK) {
      why += fmt::format(" ({})", X509_verify_cert_error_string(verifyError));
    } else if (rc == AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED) {
      why += fmt::format(" (the certificate is not for {})", t.host);
    }
    return base::Fail(base::Errorf("rabbit: dial {}:{}: {}", t.host, t.port, why));
  }
  timeval handshake{std::chrono::duration_cast<std::chrono::seconds>(requestTimeout).count(), 0};
  amqp_set_handshake_timeout(st, &handshake);
  PropertyTable props(name);
  amqp_rpc_reply_t r = amqp_login_with_properties(
      st, t.vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE, t.heartbeat,
      props.get(), AMQP_SASL_METHOD_PLAIN, t.user.c_str(), t.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return base::Fail(loginError(r));

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Fail(base::Error::Sys("eventfd", errno));

  auto impl = std::make_shared<Impl>(st);
  guard.s = nullptr;  // the I/O thread owns it now
  impl->sockfd = amqp_socket_get_sockfd(sock);
  impl->wakefd = wake;
  impl->heartbeat = amqp_get_heartbeat(st);
  Impl* raw = impl.get();
  impl->io = std::thread([raw] { raw->run(); });
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::~Connection() {
  if (!IsClosed()) (void)Close();
  impl_->joinIO();
}

base::Error Connection::Close() {
  auto r = std::make_shared<Request>();
  r->closesConnection = true;
  r->reply = AMQP_CONNECTION_CLOSE_OK_METHOD;
  r->send = [](amqp_connection_state_t s) {
    amqp_connection_close_t c{};
    c.reply_code = AMQP_REPLY_SUCCESS;
    c.reply_text = amqp_cstring_bytes("closing");
    return amqp_send_method(s, 0, AMQP_CONNECTION_CLOSE_METHOD, &c);
  };
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->finished) {
      return impl_->reason ? base::Error::Wrap("rabbit: connection already closed", impl_->reason)
                           : base::Errorf("rabbit: connection already closed");
    }
  }
  // The I/O thread gives up on a close-ok after closeTimeout; should it be
  // stuck in the library itself (writing to a broker that reads nothing),
  // the socket is shut down under it.
  Reply rep = impl_->call(r, std::chrono::duration_cast<std::chrono::milliseconds>(closeTimeout) +
                                 std::chrono::seconds(1));
  if (!IsClosed()) impl_->abortSocket();
  impl_->joinIO();
  return rep.err;
}

void Connection::NotifyClose(std::function<void(base::Error)> fn) {
  base::Error now;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->finished) {
      impl_->watches.push_back(std::move(fn));
      return;
    }
    now = impl_->reason;
  }
  fn(now);
}

bool Connection::IsClosed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->finished;
}

base::Result<std::shared_ptr<Channel>> Connection::OpenChannel() {
  auto id = impl_->allocateChannel();
  if (!id) return base::Fail(id.error());
  auto ch = std::make_shared<Channel>(impl_, *id);  // releases the number if we fail
  auto r = std::make_shared<Request>();
  r->channel = *id;
  r->opensChannel = true;
  r->reply = AMQP_CHANNEL_OPEN_OK_METHOD;
  uint16_t chId = *id;
  Impl* impl = impl_.get();
  r->send = [chId](amqp_connection_state_t s) {
    amqp_channel_open_t o{amqp_empty_bytes};
    return amqp_send_method(s, chId, AMQP_CHANNEL_OPEN_METHOD, &o);
  };
  r->onReply = [impl, chId](Reply&, const amqp_method_t&) {
    impl->channels[chId] = ChannelState{};
    impl->channels[chId].open = true;
  };
  Reply rep = impl_->call(r);
  if (rep.err) return base::Fail(rep.err);
  return ch;
}

}  // namespace rabbit
