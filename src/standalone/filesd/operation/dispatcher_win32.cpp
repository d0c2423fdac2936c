// The service control manager's dispatcher. One service per process: the
// service's entry point and control handler are plain functions, so the
// running dispatch is reached through one process-wide record.
// First: windows.h defines the service constants as macros of the same
// names and values, which must not meet their declarations.
#include "standalone/filesd/operation/dispatcher_win32.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <mutex>

#include "base/format.hpp"
#include "base/utf16.hpp"

namespace ridover::operation {
namespace {

struct Dispatch {
  std::string name;
  myservice* handler = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  Channel<ChangeRequest> requests{1};
  Channel<Status> changes{16};
  std::mutex mu;
  Status current;  // as last reported
};

std::atomic<Dispatch*> active{nullptr};

void report(Dispatch& d, const Status& s, const StopCodes& codes = {}) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.State;
  st.dwControlsAccepted = s.Accepts;
  st.dwCheckPoint = s.CheckPoint;
  st.dwWaitHint = s.WaitHint;
  st.dwWin32ExitCode = codes.win32ExitCode;
  st.dwServiceSpecificExitCode = codes.serviceSpecificExitCode;
  ::SetServiceStatus(d.statusHandle, &st);
}

// Called by the dispatcher's own thread for each control; it must return
// soon. Stop and shutdown wait for room in the queue (the daemon body takes
// them); other controls are dropped when one is already waiting.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  ChangeRequest req;
  req.Cmd = control;
  {
    std::lock_guard lock(d->mu);
    req.CurrentStatus = d->current;
  }
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    d->requests.Push(req);
  } else {
    (void)d->requests.TryPush(req);
  }
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN ||
      control == SERVICE_CONTROL_INTERROGATE)
    return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Dispatch* d = active.load();
  if (d == nullptr) return;
  const auto units = UTF8ToUTF16(d->name);
  const std::wstring wname(reinterpret_cast<const wchar_t*>(units->data()), units->size());
  d->statusHandle = ::RegisterServiceCtrlHandlerExW(wname.c_str(), &controlHandler, d);
  if (d->statusHandle == nullptr) return;

  Task reporter("service status", [d](std::stop_token st) {
    while (auto s = d->changes.Pop(st)) {
      {
        std::lock_guard lock(d->mu);
        d->current = *s;
      }
      report(*d, *s);
    }
  });
  const auto [specific, exitCode] = d->handler->Execute({d->name}, d->requests, d->changes);
  // The reports the handler queued go out before the final one.
  while (d->changes.Size() > 0) RealClock().Sleep(std::chrono::milliseconds(5));
  reporter.RequestStop();
  reporter.Join();
  // After this report the manager may end the process at any moment.
  report(*d, Status{SERVICE_STOPPED, 0, 0, 0}, StopCodesOf(specific, exitCode));
}

}  // namespace

StopCodes StopCodesOf(bool serviceSpecific, uint32_t exitCode) {
  if (exitCode == 0) return {};
  if (serviceSpecific) return {ERROR_SERVICE_SPECIFIC_ERROR, exitCode};
  return {exitCode, 0};
}

Error ScmDispatcher::Run(const std::string& name, myservice& handler) {
  const auto units = UTF8ToUTF16(name);
  if (!units || name.find('\0') != std::string::npos) return SystemError(ERROR_INVALID_NAME);
  auto d = std::make_unique<Dispatch>();
  d->name = name;
  d->handler = &handler;
  Dispatch* expected = nullptr;
  if (!active.compare_exchange_strong(expected, d.get())) return SystemError(ERROR_SERVICE_ALREADY_RUNNING);
  std::wstring wname(reinterpret_cast<const wchar_t*>(units->data()), units->size());
  SERVICE_TABLE_ENTRYW table[] = {{wname.data(), &serviceMain}, {nullptr, nullptr}};
  Error err;
  if (!::StartServiceCtrlDispatcherW(table)) err = SystemError(static_cast<int>(::GetLastError()));
  active.store(nullptr);
  return err;
}

std::unique_ptr<ServiceDispatcher> PlatformDispatcher() { return std::make_unique<ScmDispatcher>(); }

}  // namespace ridover::operation
