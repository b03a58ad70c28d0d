// Shared by the HTTP benchmarks: a plain loopback TCP copy (the floor for any
// upload) and the process's peak resident memory.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline long VmHWMKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sends n bytes, block after block, over a loopback TCP connection to a reader
// that drops them; the seconds it took.
inline double PlainTCPCopy(int64_t n, const std::string& block) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int64_t received = 0;
  std::jthread sink([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    std::vector<char> buf(64 * 1024);
    boost::system::error_code ec;
    while (!ec) received += static_cast<int64_t>(s.read_some(asio::buffer(buf), ec));
  });
  const int64_t size = static_cast<int64_t>(block.size());
  auto start = std::chrono::steady_clock::now();
  {
    tcp::socket s(io);
    s.connect(acceptor.local_endpoint());
    for (int64_t sent = 0; sent < n; sent += size)
      asio::write(s, asio::buffer(block.data(), static_cast<size_t>(std::min(size, n - sent))));
    s.shutdown(tcp::socket::shutdown_send);
    sink.join();
  }
  if (received != n) throw std::runtime_error("short TCP copy");
  return Seconds(std::chrono::steady_clock::now() - start);
}

}  // namespace bench
