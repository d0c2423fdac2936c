/*
 * Builds a private access list from a text descriptor naming the system account, the
 * administrators and the process's own account, and applies it to an open file or folder. The
 * process's own SID is read from its token once and kept for the process's life. Both
 * PrivateSecurityDescriptor and MakePrivate fail without that SID rather than build a list that
 * lacks it.
 */
#include "base/private_access.hpp"

#include <windows.h>
#include <sddl.h>
#include <aclapi.h>

#include <string>
#include <vector>

namespace ridover {
namespace {

// The SID of the account this process runs as, in its text form; empty when
// the token cannot be read.
const std::wstring& ownSid() {
  // Computed on the first call only; an empty result is kept too, so a failed token read is not
  // tried again.
  static const std::wstring sid = [] {
    std::wstring out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    // The first GetTokenInformation call passes no buffer and serves only to report the needed
    // size in `size`.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buf(size);
    wchar_t* text = nullptr;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
    ::CloseHandle(token);
    return out;
  }();
  return sid;
}

}  // namespace

void LocalFreer::operator()(void* p) const { ::LocalFree(p); }

Result<SecurityDescriptor> PrivateSecurityDescriptor(bool folder) {
  const std::wstring& own = ownSid();
  if (own.empty()) return Fail(SystemError(ERROR_NO_TOKEN));
  // OICI makes a folder's entries pass on to the files and folders made in it; a file's entries
  // carry no such flags.
  const std::wstring flags = folder ? L"OICI" : L"";
  // D:P starts a protected DACL, so nothing the parent passes on is merged into it.
  std::wstring sddl = L"D:P";
  // One allow entry with full file access for each account, e.g. for a file
  // "(A;;FA;;;SY)(A;;FA;;;BA)" followed by the same entry for the own SID.
  for (const std::wstring& who : {std::wstring(L"SY"), std::wstring(L"BA"), own})
    sddl += L"(A;" + flags + L";FA;;;" + who + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return Fail(SystemError(static_cast<int>(::GetLastError())));
  // The unique_ptr takes over the descriptor the conversion allocated and frees it with LocalFree.
  return SecurityDescriptor(sd);
}

Error MakePrivate(void* handle, bool folder) {
  Result<SecurityDescriptor> sd = PrivateSecurityDescriptor(folder);
  if (!sd) return sd.error();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // `dacl` points into the descriptor `sd` owns, so `sd` must stay alive until SetSecurityInfo
  // returns.
  if (!::GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted))
    return SystemError(static_cast<int>(::GetLastError()));
  // Protected: nothing the folder passes on is added to it.
  const DWORD status = ::SetSecurityInfo(static_cast<HANDLE>(handle), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
  if (status != ERROR_SUCCESS) return SystemError(static_cast<int>(status));
  return {};
}

}  // namespace ridover
