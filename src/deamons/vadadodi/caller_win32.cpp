// The account behind a loopback connection on Windows: both ends are sockets
// of this machine, and the system's TCP table names the process that owns
// each. The peer's socket is the row whose local end is the connection's
// remote end and whose remote end is ours; its process's token names the
// account and the groups it belongs to.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <iphlpapi.h>
#include <windows.h>
#include <sddl.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

#include "base/utf16.hpp"
#include "deamons/vadadodi/caller_policy.hpp"
#include "deamons/vadadodi/caller_win32.hpp"
#include "deamons/vadadodi/connection.hpp"

namespace ridover::vadadodi::net {

namespace {

std::string numericHost(const sockaddr* a, int len) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(a, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

std::string ipv4Text(DWORD addr) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = addr;
  return numericHost(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

std::string ipv6Text(const UCHAR (&addr)[16], DWORD scope) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  std::memcpy(&in6.sin6_addr, addr, 16);
  in6.sin6_scope_id = scope;
  return numericHost(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

// The table keeps a port in network order in the low 16 bits.
int portOf(DWORD p) { return ntohs(static_cast<u_short>(p & 0xffff)); }

// An IPv4 address as an IPv6 socket shows it.
std::string mapped(const std::string& ip) { return ip.find(':') == std::string::npos ? "::ffff:" + ip : ip; }

bool sameIP(const std::string& row, const std::string& conn) {
  return row == conn || row == mapped(conn) || mapped(row) == conn;
}

// Calls GetExtendedTcpTable for `family` and `cls` until the buffer is large
// enough (the table may grow between the two calls).
std::vector<char> tcpTable(ULONG family, TCP_TABLE_CLASS cls) {
  std::vector<char> buf(16 * 1024);
  for (int tries = 0; tries < 8; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, cls, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) return {};
    buf.resize(static_cast<size_t>(size) + 4096);
  }
  return {};
}

std::pair<std::string, std::string> ends4(const auto& row) {
  return {ipv4Text(row.dwLocalAddr), ipv4Text(row.dwRemoteAddr)};
}

std::pair<std::string, std::string> ends6(const auto& row) {
  return {ipv6Text(row.ucLocalAddr, row.dwLocalScopeId), ipv6Text(row.ucRemoteAddr, row.dwRemoteScopeId)};
}

uint64_t createdOf(const auto& row) {
  if constexpr (requires { row.liCreateTimestamp; }) {
    return static_cast<uint64_t>(row.liCreateTimestamp.QuadPart);
  } else {
    return 0;
  }
}

// The peer's row among the rows of a table of type `Table`: its local end is
// the connection's remote end and its remote end is ours.
template <class Table, class Ends>
std::optional<PeerSocket> findPeer(const std::vector<char>& buf, const Connection& conn, Ends ends) {
  const auto* table = reinterpret_cast<const Table*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    // A socket in TIME_WAIT has left its owner.
    if (row.dwState == MIB_TCP_STATE_TIME_WAIT) continue;
    if (portOf(row.dwLocalPort) != conn.RemotePort() || portOf(row.dwRemotePort) != conn.LocalPort()) continue;
    const auto [local, remote] = ends(row);
    if (!sameIP(local, conn.RemoteIP()) || !sameIP(remote, conn.LocalIP())) continue;
    return PeerSocket{row.dwOwningPid, row.dwState == MIB_TCP_STATE_ESTAB, createdOf(row)};
  }
  return std::nullopt;
}

std::optional<PeerSocket> peerIn(ULONG family, const Connection& conn) {
  const bool v4 = family == AF_INET;
  // The module table tells when each socket was made; without it the owner
  // is still named, and the unknown age leaves the caller unidentified.
  if (std::vector<char> buf = tcpTable(family, TCP_TABLE_OWNER_MODULE_ALL); !buf.empty()) {
    return v4 ? findPeer<MIB_TCPTABLE_OWNER_MODULE>(buf, conn, [](const auto& r) { return ends4(r); })
              : findPeer<MIB_TCP6TABLE_OWNER_MODULE>(buf, conn, [](const auto& r) { return ends6(r); });
  }
  if (std::vector<char> buf = tcpTable(family, TCP_TABLE_OWNER_PID_ALL); !buf.empty()) {
    return v4 ? findPeer<MIB_TCPTABLE_OWNER_PID>(buf, conn, [](const auto& r) { return ends4(r); })
              : findPeer<MIB_TCP6TABLE_OWNER_PID>(buf, conn, [](const auto& r) { return ends6(r); });
  }
  return std::nullopt;
}

}  // namespace

std::optional<PeerSocket> PeerSocketOf(const Connection& conn) {
  if (auto peer = peerIn(AF_INET, conn)) return peer;
  return peerIn(AF_INET6, conn);
}

std::optional<uint32_t> PeerOwner(const Connection& conn) {
  const std::optional<PeerSocket> peer = PeerSocketOf(conn);
  if (!peer) return std::nullopt;
  return peer->pid;
}

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// A token's information of one class, or nothing.
std::vector<char> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  ::GetTokenInformation(token, cls, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<char> buf(size);
  if (!::GetTokenInformation(token, cls, buf.data(), size, &size)) return {};
  return buf;
}

OwnedHandle openProcess(DWORD pid) {
  // The limited right is enough for a token and the process's times and is
  // granted on more processes; Windows XP lacks it and takes the full one.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  return OwnedHandle(process);
}

OwnedHandle processToken(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return nullptr;
  return OwnedHandle(token);
}

// When the process started, in FILETIME ticks; 0 when not known.
uint64_t processCreated(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::vector<char> copySid(PSID sid) {
  if (sid == nullptr || !::IsValidSid(sid)) return {};
  const DWORD len = ::GetLengthSid(sid);
  std::vector<char> out(len);
  if (!::CopySid(len, out.data(), sid)) return {};
  return out;
}

// The user of a token, as a copy of its SID.
std::vector<char> tokenUser(HANDLE token) {
  std::vector<char> info = tokenInfo(token, TokenUser);
  if (info.empty()) return {};
  return copySid(reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid);
}

std::string fromWide(const wchar_t* text, size_t n) {
  return UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
}

// The text form "S-1-5-..." of a SID; empty for none.
std::string sidText(PSID sid) {
  if (sid == nullptr || !::IsValidSid(sid)) return "";
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = fromWide(text, std::wcslen(text));
  ::LocalFree(text);
  return out;
}

// "DOMAIN\name", or the SID's text when the account has no name.
std::string accountName(PSID sid) {
  wchar_t name[256] = {};
  wchar_t domain[256] = {};
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    std::string out = fromWide(domain, domainLen);
    if (!out.empty()) out += '\\';
    return out + fromWide(name, nameLen);
  }
  const std::string text = sidText(sid);
  return text.empty() ? "SID" : text;
}

// The SID of a group (local or of the domain) by name; empty when the name
// names no group.
std::vector<char> groupSid(const std::string& group) {
  if (group.empty()) return {};
  const auto wide = UTF8ToUTF16(group);
  if (!wide) return {};
  std::vector<char> sid(SECURITY_MAX_SID_SIZE);
  DWORD sidLen = static_cast<DWORD>(sid.size());
  wchar_t domain[256] = {};
  DWORD domainLen = 256;
  SID_NAME_USE use;
  if (!::LookupAccountNameW(nullptr, reinterpret_cast<const wchar_t*>(wide->c_str()), sid.data(), &sidLen, domain,
                            &domainLen, &use))
    return {};
  if (use != SidTypeGroup && use != SidTypeWellKnownGroup && use != SidTypeAlias) return {};
  sid.resize(sidLen);
  return sid;
}

// Every group of the token, with whether it is in force (a group kept for
// denying only grants nothing).
std::vector<TokenGroup> tokenGroups(HANDLE token) {
  std::vector<TokenGroup> out;
  std::vector<char> info = tokenInfo(token, TokenGroups);
  if (info.empty()) return out;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(info.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = groups->Groups[i];
    const bool inForce = (g.Attributes & SE_GROUP_ENABLED) && !(g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY);
    out.push_back({sidText(g.Sid), inForce});
  }
  return out;
}

bool elevated(HANDLE token) {
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  if (::GetTokenInformation(token, TokenElevation, &e, sizeof e, &size)) return e.TokenIsElevated != 0;
  // Windows XP knows no elevation: every token has its full rights.
  return ::GetLastError() == ERROR_INVALID_PARAMETER;
}

}  // namespace

Caller CallerOfProcess(const PeerSocket& peer, const std::string& group) {
  Caller caller;
  // Without the socket's age a process that took over a reused id cannot be
  // told from the socket's maker, so the caller counts as not identified
  // (Wine names the owners of other processes' sockets but not their age).
  if (peer.pid == 0 || peer.created == 0) return caller;
  OwnedHandle process = openProcess(peer.pid);
  if (!process) return caller;
  OwnedHandle token = processToken(process.get());
  if (!token) return caller;
  const std::vector<char> user = tokenUser(token.get());
  if (user.empty()) return caller;
  caller.account = accountName(const_cast<char*>(user.data()));
  static GroupSids groups(
      [](const std::string& name) {
        std::vector<char> sid = groupSid(name);
        return sid.empty() ? std::string() : sidText(sid.data());
      },
      RealClock());
  PeerDescription d;
  d.callerPid = peer.pid;
  d.agentPid = ::GetCurrentProcessId();
  d.userSid = sidText(const_cast<char*>(user.data()));
  d.groups = tokenGroups(token.get());
  d.controlGroupSid = groups.Get(group);
  d.elevated = elevated(token.get());
  d.established = peer.established;
  d.socketCreated = peer.created;
  d.processCreated = processCreated(process.get());
  caller.allowed = CallerAllowed(d);
  return caller;
}

Caller IdentifyCaller(const Connection& conn, const std::string& group) {
  const std::optional<PeerSocket> peer = PeerSocketOf(conn);
  return peer ? CallerOfProcess(*peer, group) : Caller{};
}

}  // namespace ridover::vadadodi::net
