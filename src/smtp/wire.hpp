// The pure command side of the SMTP codec: the message as DATA carries it,
// the EHLO argument, and envelope paths. Nothing here touches a socket.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::smtp {

// The message as it goes after DATA (RFC 5321 section 4.5.2): every line end
// (CRLF, a bare CR or a bare LF) written as CRLF, a "." that begins a line
// doubled, a CRLF after the last line when the message lacks one, then the
// terminating ".\r\n". Writing every line end as CRLF means no bare CR or LF
// reaches the server, where one could be read as the end of the data.
std::string dot_stuff(std::string_view message);

// True when no byte has its high bit set (the message needs no 8BITMIME).
bool is_seven_bit(std::string_view bytes);

// Domain = sub-domain *("." sub-domain), sub-domain = Let-dig [Ldh-str]
// (RFC 5321 section 4.1.2), at most 63 bytes a label and 253 in all.
bool is_valid_domain(std::string_view name);

// What EHLO names this client by (RFC 5321 section 4.1.1.1): the host name
// when it is a valid domain, else the address literal of the connection's
// local address ("[192.0.2.1]", "[IPv6:2001:db8::1]"), else "localhost".
std::string ehlo_argument(std::string_view host_name, std::string_view local_address);

// The local computer's host name as the system gives it (empty when it cannot).
std::string local_host_name();

// "<address>" for MAIL FROM and RCPT TO. An address holding a control
// character, "<" or ">" is refused: it would change the command, not name a
// mailbox. The empty address gives the null path "<>".
Result<std::string> envelope_path(std::string_view address);

}  // namespace velto::smtp
