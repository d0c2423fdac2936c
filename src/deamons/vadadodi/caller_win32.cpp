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
#include <vector>

#include "base/utf16.hpp"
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

// Calls GetExtendedTcpTable for `family` until the buffer is large enough
// (the table may grow between the two calls).
std::vector<char> tcpTable(ULONG family) {
  std::vector<char> buf(16 * 1024);
  for (int tries = 0; tries < 8; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) return {};
    buf.resize(static_cast<size_t>(size) + 4096);
  }
  return {};
}

}  // namespace

std::optional<uint32_t> PeerOwner(const Connection& conn) {
  if (std::vector<char> buf = tcpTable(AF_INET); !buf.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      // A socket in TIME_WAIT has left its owner.
      if (row.dwState == MIB_TCP_STATE_TIME_WAIT) continue;
      if (portOf(row.dwLocalPort) != conn.RemotePort() || portOf(row.dwRemotePort) != conn.LocalPort()) continue;
      if (!sameIP(ipv4Text(row.dwLocalAddr), conn.RemoteIP()) || !sameIP(ipv4Text(row.dwRemoteAddr), conn.LocalIP()))
        continue;
      return row.dwOwningPid;
    }
  }
  if (std::vector<char> buf = tcpTable(AF_INET6); !buf.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (row.dwState == MIB_TCP_STATE_TIME_WAIT) continue;
      if (portOf(row.dwLocalPort) != conn.RemotePort() || portOf(row.dwRemotePort) != conn.LocalPort()) continue;
      if (!sameIP(ipv6Text(row.ucLocalAddr, row.dwLocalScopeId), conn.RemoteIP()) ||
          !sameIP(ipv6Text(row.ucRemoteAddr, row.dwRemoteScopeId), conn.LocalIP()))
        continue;
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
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

OwnedHandle processToken(DWORD pid) {
  // The limited right is enough for a token and is granted on more
  // processes; Windows XP lacks it and takes the full one.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (process == nullptr) return nullptr;
  OwnedHandle p(process);
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return nullptr;
  return OwnedHandle(token);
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
  wchar_t* text = nullptr;
  std::string out = "SID";
  if (::ConvertSidToStringSidW(sid, &text)) {
    out = fromWide(text, std::wcslen(text));
    ::LocalFree(text);
  }
  return out;
}

std::vector<char> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<char> out(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(out.size());
  if (!::CreateWellKnownSid(type, nullptr, out.data(), &size)) return {};
  out.resize(size);
  return out;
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

// Whether the token holds `sid` as a group in force (a group kept for
// denying only grants nothing).
bool holdsGroup(HANDLE token, const std::vector<char>& sid) {
  if (sid.empty()) return false;
  std::vector<char> info = tokenInfo(token, TokenGroups);
  if (info.empty()) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(info.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = groups->Groups[i];
    if (!(g.Attributes & SE_GROUP_ENABLED) || (g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY)) continue;
    if (::EqualSid(g.Sid, const_cast<char*>(sid.data()))) return true;
  }
  return false;
}

bool sameSid(const std::vector<char>& a, const std::vector<char>& b) {
  return !a.empty() && !b.empty() && ::EqualSid(const_cast<char*>(a.data()), const_cast<char*>(b.data()));
}

std::vector<char> ownUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  OwnedHandle t(token);
  return tokenUser(token);
}

}  // namespace

Caller CallerOfProcess(uint32_t pid, const std::string& group) {
  Caller caller;
  if (pid == 0) return caller;
  OwnedHandle token = processToken(pid);
  if (!token) return caller;
  const std::vector<char> user = tokenUser(token.get());
  if (user.empty()) return caller;
  caller.account = accountName(const_cast<char*>(user.data()));
  // The superuser's place is held by the system account and by an
  // administrator whose token is elevated (the group is in force only then).
  caller.allowed = sameSid(user, wellKnownSid(WinLocalSystemSid)) || sameSid(user, ownUser()) ||
                   holdsGroup(token.get(), wellKnownSid(WinBuiltinAdministratorsSid)) ||
                   holdsGroup(token.get(), groupSid(group));
  return caller;
}

Caller IdentifyCaller(const Connection& conn, const std::string& group) {
  const std::optional<uint32_t> pid = PeerOwner(conn);
  return pid ? CallerOfProcess(*pid, group) : Caller{};
}

}  // namespace ridover::vadadodi::net
