/*
 * Maps the service's result codes to English text and turns a method's result into the Error it
 * reports. The table is a function-local static, built on first use and only read afterwards; its
 * views point at string literals, so they stay valid for the whole run. MethodError and SetupError
 * both hand over to describe and differ only in the text used for codes they do not describe. A
 * code gets its table text only when the caller also lists it, so each wrapper reports table text
 * just for the codes it names.
 */
#include "utils/vss/descriptions.hpp"

#include <algorithm>

#include "base/format.hpp"

namespace ridover::vss {

const std::map<HRESULT, std::string_view>& errorDescription() {
  // A static local is initialized exactly once even when several threads make the first call, so
  // every caller shares this one map without locking.
  static const std::map<HRESULT, std::string_view> table = {
      {0x80042301, "The backup components object is not initialized, this method has been called during a restore "
                   "operation, or this method has not been called within the correct sequence."},
      {0x80042311, "The XML document is not valid."},
      {0x80042302, "Unexpected error."},
      {0x80042316, "The creation of a shadow copy is in progress, and only one shadow copy creation operation can be "
                   "in progress at one time."},
      {0x80042312, "The maximum number of volumes or remote file shares have been added to the shadow copy set."},
      {0x80042317, "The volume or remote file share has been added to the maximum number of shadow copy sets."},
      {0x8004232C, "The specified volume is nested too deeply to participate in the VSS operation."},
      {0x80042308, "pwszVolumeName does not correspond to an existing volume or remote file share."},
      {0x80042304, "ProviderId does not correspond to a registered provider."},
      {0x80042306, "Expected provider error."},
      {0x8004230C, "The value of the ProviderId parameter is GUID_NULL and no VSS provider indicates that it "
                   "supports the specified volume or remote file share."},
      {0x8004230E, "The volume or remote file share is not supported by the specified provider."},
      {0x8004230F, "The provider returned an unexpected error code."},
      {0x8004231F, "The system or provider has insufficient storage space."},
      {0x80042313, "The system was unable to flush I/O writes."},
      {0x80042314, "The system was unable to hold I/O writes"},
      {0x80042327, "The provider encountered an error that requires the user to restart the computer."},
      {0x80042328, "The system was unable to freeze the Distributed Transaction Coordinator (DTC) or the Kernel "
                   "Transaction Manager (KTM)."},
      {0x80042329, "The system was unable to thaw the Distributed Transaction Coordinator (DTC) or the Kernel "
                   "Transaction Manager (KTM)."},
      {0x80042315, "An unexpected error occurred during communication with writers."},
      {0x800423F0, "The shadow copy contains only a subset of the volumes needed by the writer to correctly back up "
                   "the application component."},
      {0x800423F1, "The writer ran out of memory or other system resources."},
      {0x800423F2, "The writer operation failed because of a time-out between the Freeze and Thaw events."},
      {0x800423F3, "The writer failed due to an error that would likely not occur if the entire backup, restore, or "
                   "shadow copy creation process was restarted."},
      {0x800423F4, "The writer operation failed because of an error that might recur if another shadow copy is "
                   "created."},
      {0x80042319, "The writer is not responding."},
      {0x80042409, "The writer status is not available for one or more writers. A writer may have reached the "
                   "maximum number of available backup and restore sessions."},
      {0x80042318, "The writer infrastructure is not operating properly."},
      {0x8007000E, "The caller is out of memory or other system resources."},
      {0x80070005, "The caller does not have sufficient backup privileges or is not an administrator."},
      {0x8000FFFF, "Unexpected error."},
      {0x80070057, "One or more arguments are invalid."},
      {0x8001011A, "The asAuthSvc parameter was not NULL, and none of the authentication services in the list could "
                   "be registered. Check the results saved in asAuthSvc for authentication service\u2013specific "
                   "error codes."},
  };
  return table;
}

namespace {

Error describe(std::string_view message, HRESULT hr, std::initializer_list<HRESULT> listed,
               std::string_view unknownFormat) {
  // Only 0 counts as success: S_FALSE (1) and the asynchronous status codes are not in the table,
  // so hr = 1, for example, yields the unknown-code message rather than no error.
  if (hr == S_OK) return Error();
  const auto& table = errorDescription();
  const auto it = table.find(hr);
  // Both tests must pass. With hr = 0x80042302 and listed {0x80042302}, the message is filled with
  // "Unexpected error.". The same code with an empty list, or a listed code the table lacks, falls
  // through to the unknown text below.
  if (it != table.end() && std::find(listed.begin(), listed.end(), hr) != listed.end()) {
    return Error::New(Format(message, it->second));
  }
  // The code is first formatted on its own with unknownFormat, and that text then fills the single
  // placeholder in message.
  return Error::New(Format(message, Format(unknownFormat, hr)));
}

}  // namespace

// Method wrappers call this with the codes their method may return; any other code reads as an
// unknown error code.
Error MethodError(std::string_view message, HRESULT hr, std::initializer_list<HRESULT> listed) {
  return describe(message, hr, listed, "Unknown error code 0x%.X");
}

// Differs from MethodError only in the wording of the unknown text.
Error SetupError(std::string_view message, HRESULT hr, std::initializer_list<HRESULT> listed) {
  return describe(message, hr, listed, "Unknown error 0x%.X");
}

}  // namespace ridover::vss
