// The address-by-address connect behind TlsStream::connect_tls/connect_plain,
// exposed so that callers (and tests) can give the resolved addresses themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/tls_stream.hpp"

namespace velto::net {

// Tries each numeric address (IPv4 or IPv6 text) in the given order; the first
// that accepts the TCP connection is used, and when none does the result is the
// last error ("connect: <reason>"). With `tls`, the handshake follows at once on
// that connection with SNI and name checks against `host`.
asio::awaitable<velto::Result<std::unique_ptr<TlsStream>>> connect_addresses(
    asio::any_io_executor ex, std::string host, std::vector<std::string> addresses,
    std::uint16_t port, bool tls);

}  // namespace velto::net
