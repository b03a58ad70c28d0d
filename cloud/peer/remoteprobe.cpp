#include "cloud/peer/remoteprobe.hpp"

#include <array>
#include <random>

namespace cloud::peer::internal {

namespace {

// A binding request without credentials: an ICE agent answers it with an
// error (or drops it) and changes nothing of its own.
std::array<guint8, 20> BindingRequest() {
  std::array<guint8, 20> m{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (size_t i = 8; i < m.size(); i++) m[i] = static_cast<guint8>(rng());
  return m;
}

}  // namespace

std::unique_ptr<RefusalProbe> RefusalProbe::Send(const ProbeTarget& to) {
  GInetAddress* ip = g_inet_address_new_from_string(to.ip.c_str());
  if (!ip || to.port == 0 || to.port > 65535) {
    if (ip) g_object_unref(ip);
    return nullptr;
  }
  GSocketAddress* addr = g_inet_socket_address_new(ip, static_cast<guint16>(to.port));
  GSocket* s = g_socket_new(g_inet_address_get_family(ip), G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  g_object_unref(ip);
  bool sent = false;
  if (s) {
    g_socket_set_blocking(s, FALSE);
    // Connected: only then does the kernel hand the host's refusal to the socket.
    if (g_socket_connect(s, addr, nullptr, nullptr)) {
      auto req = BindingRequest();
      sent = g_socket_send(s, reinterpret_cast<const gchar*>(req.data()), req.size(), nullptr, nullptr) ==
             static_cast<gssize>(req.size());
    }
  }
  g_object_unref(addr);
  if (!sent) {
    if (s) g_object_unref(s);
    return nullptr;
  }
  return std::unique_ptr<RefusalProbe>(new RefusalProbe(s));
}

RefusalProbe::~RefusalProbe() {
  g_socket_close(socket_, nullptr);
  g_object_unref(socket_);
}

RefusalProbe::Heard RefusalProbe::Poll() {
  while (heard_ != Heard::Refused) {
    std::array<gchar, 1500> buf;
    GError* err = nullptr;
    gssize n = g_socket_receive(socket_, buf.data(), buf.size(), nullptr, &err);
    if (n >= 0) {
      heard_ = Heard::Answered;
      continue;
    }
    // ECONNREFUSED; WSAECONNRESET on Windows.
    bool refused = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
                   g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED);
    g_error_free(err);
    if (refused) heard_ = Heard::Refused;
    break;
  }
  return heard_;
}

}  // namespace cloud::peer::internal
