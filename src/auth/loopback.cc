#include "auth/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/http/http.h"
#include "platform/utf8.h"

namespace vr::auth {

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxConnections = 64;

std::string socket_error(int e) { return UniqueFd::os_error_text(e); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded, '+' as a blank, then ill-formed UTF-8 replaced.
std::string form_decode(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
               hex_value(in[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

// Whether an address of a socket diagnostics answer is `want`: an IPv4 socket's, or an
// IPv6 socket's IPv4-mapped one (a dual-stack socket that reached 127.0.0.1).
bool same_ipv4(uint8_t family, const __be32 (&address)[4], in_addr_t want) {
  if (family == AF_INET) return address[0] == want;
  return family == AF_INET6 && address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) &&
         address[3] == want;
}

// The account that owns the other end of an accepted loopback connection, asked of
// the kernel's socket diagnostics by the connection's addresses. Nothing when the
// kernel gives no answer at all (no socket diagnostics here); a peer that is already
// gone, or that answers with no owner, is "another account" (uid -1).
std::optional<uid_t> peer_owner(int conn) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(conn, reinterpret_cast<sockaddr*>(&self), &len) != 0) return static_cast<uid_t>(-1);
  len = sizeof peer;
  if (::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return static_cast<uid_t>(-1);
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  // The peer's socket: its own address is our connection's remote end.
  ask.req.id.idiag_sport = peer.sin_port;
  ask.req.id.idiag_dport = self.sin_port;
  ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.req.id.idiag_dst[0] = self.sin_addr.s_addr;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t got = ::recv(nl.get(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    int n = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // ENOENT: no such socket (any more). Anything else: the kernel cannot say.
        if (e->error == -ENOENT) return static_cast<uid_t>(-1);
        return std::nullopt;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The kernel looks the addresses up as it would an arriving packet: a peer
        // socket it does not match (one bound to a device) is passed over for a
        // listening socket on the peer's port, which may be anyone's. Only the very
        // connection asked for tells its owner.
        if (m->idiag_state == TCP_LISTEN || m->id.idiag_sport != peer.sin_port || m->id.idiag_dport != self.sin_port ||
            !same_ipv4(m->idiag_family, m->id.idiag_src, peer.sin_addr.s_addr) ||
            !same_ipv4(m->idiag_family, m->id.idiag_dst, self.sin_addr.s_addr)) {
          return static_cast<uid_t>(-1);
        }
        // A connection its program has closed has no owner left: the kernel keeps it
        // as a time-wait entry (in TIME-WAIT, or still in FIN-WAIT-2) that it reports
        // as root's, or as an orphan with no socket inode.
        if (m->idiag_state == TCP_TIME_WAIT || m->idiag_inode == 0) return static_cast<uid_t>(-1);
        return static_cast<uid_t>(m->idiag_uid);
      }
      if (h->nlmsg_type == NLMSG_DONE) return static_cast<uid_t>(-1);
    }
  }
}

// A callback comes from a browser of this account. The port and the state are no
// secret from other accounts (the sign-in address stands on the browser's command
// line), and any account reaches 127.0.0.1: another account's request must neither
// end this sign-in nor bring a code of its own. Where the kernel cannot tell the
// owner, every connection is taken, as without this check.
bool from_this_account(int conn) {
  const std::optional<uid_t> owner = peer_owner(conn);
  return !owner || *owner == ::geteuid();
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::bind() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return err(socket_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return err(socket_error(errno));
  if (::listen(fd.get(), 16) != 0) return err(socket_error(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return err(socket_error(errno));
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(fd), ntohs(addr.sin_port)));
}

void LoopbackListener::close() {
  fd_.reset();
  pending_.clear();
}

Result<std::optional<LoopbackListener::Request>> LoopbackListener::wait_request(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  if (!fd_) return err("the listener is closed");
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({fd_.get(), POLLIN, 0});
    for (const auto& [fd, conn] : pending_) fds.push_back({fd, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<Request>();
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(socket_error(errno));
    }
    if (n == 0) continue;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return err("the listening socket failed");
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0 && !from_this_account(c)) {
        ::close(c);
      } else if (c >= 0) {
        if (pending_.size() >= kMaxConnections) pending_.erase(pending_.begin());
        pending_.emplace(c, std::make_pair(UniqueFd(c), std::string()));
      } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        return err(socket_error(errno));
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = pending_.find(fds[i].fd);
      if (it == pending_.end()) continue;
      std::string& head = it->second.second;
      char buf[4096];
      ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        pending_.erase(it);
        continue;
      }
      head.append(buf, static_cast<size_t>(got));
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) end = head.find("\n\n");
      if (end == std::string::npos) {
        if (head.size() > kMaxHead) pending_.erase(it);
        continue;
      }
      std::string_view line(head);
      line = line.substr(0, line.find('\n'));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      Request req;
      const size_t sp1 = line.find(' ');
      req.method = std::string(line.substr(0, sp1));
      if (sp1 != std::string_view::npos) {
        std::string_view rest = line.substr(sp1 + 1);
        req.target = std::string(rest.substr(0, rest.find(' ')));
      }
      req.connection = std::move(it->second.first);
      pending_.erase(it);
      return std::optional<Request>(std::move(req));
    }
  }
}

void LoopbackListener::respond(Request& request, int status, std::string_view content_type, std::string_view body) {
  if (!request.connection) return;
  std::string head = "HTTP/1.1 " + http::status_text(status) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  // The socket was non-blocking while the head was read; answer in blocking mode.
  int fl = ::fcntl(request.connection.get(), F_GETFL);
  if (fl >= 0) ::fcntl(request.connection.get(), F_SETFL, fl & ~O_NONBLOCK);
  send_all(request.connection.get(), head);
  send_all(request.connection.get(), body);
  ::shutdown(request.connection.get(), SHUT_WR);
  request.connection.reset();
}

Result<std::map<std::string, std::string>> parse_callback_query(uint16_t, std::string_view target) {
  // After "http://127.0.0.1:{port}" the URL continues with the target; anything but
  // a path, query or fragment there would become part of the port.
  if (!target.empty() && target[0] != '/' && target[0] != '?' && target[0] != '#') {
    return err("invalid port number");
  }
  std::map<std::string, std::string> pairs;
  size_t q = target.find('?');
  const size_t hash = target.find('#');
  if (q == std::string_view::npos || (hash != std::string_view::npos && hash < q)) return pairs;
  std::string_view query = target.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    pairs[std::move(name)] = std::move(value);
  }
  return pairs;
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace vr::auth
