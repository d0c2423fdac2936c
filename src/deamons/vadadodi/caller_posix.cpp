// The account behind a loopback connection: both ends of a connection on
// this machine are sockets of this machine, and the kernel's table of TCP
// sockets names the owner of each. The peer's socket is the entry whose
// local end is the connection's remote end and whose remote end is ours.
#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/format.hpp"
#include "deamons/vadadodi/connection.hpp"

namespace ridover::vadadodi::net {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parseHex32(std::string_view s, uint32_t& out) {
  if (s.size() != 8) return false;
  out = 0;
  for (char c : s) {
    const int d = hexDigit(c);
    if (d < 0) return false;
    out = out << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

// "0100007F:1F90" (the address as the kernel stores it, word by word in this
// machine's byte order, and the port) into an address text and a port.
bool parseEndpoint(std::string_view field, std::string& ip, int& port) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view addr = field.substr(0, colon);
  const std::string_view portHex = field.substr(colon + 1);
  if (portHex.empty() || portHex.size() > 4) return false;
  port = 0;
  for (char c : portHex) {
    const int d = hexDigit(c);
    if (d < 0) return false;
    port = port * 16 + d;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.size() == 8) {
    in_addr a{};
    uint32_t word;
    if (!parseHex32(addr, word)) return false;
    std::memcpy(&a, &word, sizeof word);
    if (!::inet_ntop(AF_INET, &a, text, sizeof text)) return false;
  } else if (addr.size() == 32) {
    in6_addr a{};
    for (int i = 0; i < 4; ++i) {
      uint32_t word;
      if (!parseHex32(addr.substr(static_cast<size_t>(i) * 8, 8), word)) return false;
      std::memcpy(reinterpret_cast<char*>(&a) + i * 4, &word, sizeof word);
    }
    if (!::inet_ntop(AF_INET6, &a, text, sizeof text)) return false;
  } else {
    return false;
  }
  ip = text;
  return true;
}

// An IPv4 address as an IPv6 socket shows it.
std::string mapped(const std::string& ip) { return ip.find(':') == std::string::npos ? "::ffff:" + ip : ip; }

std::optional<uint32_t> ownerIn(const char* table, const Connection& conn) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    // A socket in TIME_WAIT has left its owner (the table shows uid 0).
    if (state == "06") continue;
    std::string localIP, remoteIP;
    int localPort = 0, remotePort = 0;
    if (!parseEndpoint(local, localIP, localPort) || !parseEndpoint(remote, remoteIP, remotePort)) continue;
    if (localPort != conn.RemotePort() || remotePort != conn.LocalPort()) continue;
    const bool sameEnds = (localIP == conn.RemoteIP() || localIP == mapped(conn.RemoteIP())) &&
                          (remoteIP == conn.LocalIP() || remoteIP == mapped(conn.LocalIP()));
    if (!sameEnds) continue;
    char* end = nullptr;
    const unsigned long v = std::strtoul(uid.c_str(), &end, 10);
    if (end == uid.c_str() || *end != '\0') continue;
    return static_cast<uint32_t>(v);
  }
  return std::nullopt;
}

std::vector<char> lookupBuffer() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(hint > 0 ? static_cast<size_t>(hint) : 16384);
}

bool memberOf(uid_t uid, const std::string& group, std::string& name) {
  std::vector<char> buf = lookupBuffer();
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return false;
  name = pw.pw_name;
  const gid_t primary = pw.pw_gid;
  if (group.empty()) return false;
  std::vector<char> gbuf = lookupBuffer();
  ::group gr{};
  ::group* g = nullptr;
  while (::getgrnam_r(group.c_str(), &gr, gbuf.data(), gbuf.size(), &g) == ERANGE && gbuf.size() < (1u << 20)) {
    gbuf.resize(gbuf.size() * 2);
  }
  if (g == nullptr) return false;
  const gid_t wanted = g->gr_gid;
  if (primary == wanted) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (::getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size())) return false;
    groups.resize(static_cast<size_t>(count));
  }
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == wanted) return true;
  }
  return false;
}

}  // namespace

Caller IdentifyCaller(const Connection& conn, const std::string& group) {
  Caller caller;
  auto uid = ownerIn("/proc/net/tcp", conn);
  if (!uid) uid = ownerIn("/proc/net/tcp6", conn);
  if (!uid) return caller;
  std::string name;
  const bool member = memberOf(static_cast<uid_t>(*uid), group, name);
  caller.account = name.empty() ? Format("uid %d", static_cast<int64_t>(*uid)) : name;
  caller.allowed = *uid == 0 || *uid == static_cast<uint32_t>(::geteuid()) || member;
  return caller;
}

}  // namespace ridover::vadadodi::net
