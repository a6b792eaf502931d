#include "platform/DirWatch.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/Text.h"
#include "platform/win32/WinError.h"

namespace Tavrin::plat {

namespace {

void CloseHandleOnce(HANDLE* handle) {
  if (*handle != nullptr) CloseHandle(*handle);
  *handle = nullptr;
}

}  // namespace

struct DirWatch::Impl {
  HANDLE folder = INVALID_HANDLE_VALUE;
  HANDLE read_event = nullptr;  // the overlapped record's hEvent
  HANDLE wake_event = nullptr;
  OVERLAPPED overlapped{};
  // DWORD units keep the FILE_NOTIFY_INFORMATION records aligned as the system requires.
  std::vector<DWORD> buffer;
  bool pending = false;    // a read was started and has not been seen to complete
  bool completed = false;  // a completed read waits for Collect
};

DirWatch::DirWatch() : impl_(std::make_unique<Impl>()) {}

DirWatch::~DirWatch() { Close(); }

SysError DirWatch::Open(const std::string& folder) {
  HANDLE handle = CreateFileA(
      folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return WindowsError(GetLastError());
  impl_->folder = handle;
  return SysError::Ok();
}

SysError DirWatch::CreateWaitEvent() {
  // Automatic reset, initially not signalled, unnamed.
  impl_->read_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (impl_->read_event == nullptr) return WindowsError(GetLastError());
  impl_->wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (impl_->wake_event == nullptr) {
    SysError error = WindowsError(GetLastError());
    CloseHandleOnce(&impl_->read_event);
    return error;
  }
  return SysError::Ok();
}

SysError DirWatch::Read(std::size_t buffer_bytes) {
  if (impl_->pending) return SysError::Ok();
  if (impl_->folder == INVALID_HANDLE_VALUE || impl_->read_event == nullptr) {
    return WindowsError(ERROR_INVALID_HANDLE);
  }
  impl_->buffer.assign((buffer_bytes + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
  std::memset(&impl_->overlapped, 0, sizeof impl_->overlapped);
  impl_->overlapped.hEvent = impl_->read_event;
  BOOL started = ReadDirectoryChangesW(
      impl_->folder, impl_->buffer.data(), static_cast<DWORD>(buffer_bytes), FALSE,
      FILE_NOTIFY_CHANGE_LAST_WRITE, nullptr, &impl_->overlapped, nullptr);
  if (!started) return WindowsError(GetLastError());
  impl_->pending = true;
  return SysError::Ok();
}

SysError DirWatch::Wait() {
  HANDLE handles[2] = {impl_->read_event, impl_->wake_event};
  DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (result == WAIT_FAILED) return WindowsError(GetLastError());
  if (result == WAIT_OBJECT_0) {
    // The read's event is consumed here, so Collect must not wait on it again.
    if (impl_->pending && HasOverlappedIoCompleted(&impl_->overlapped)) {
      impl_->pending = false;
      impl_->completed = true;
    }
  }
  return SysError::Ok();
}

void DirWatch::Wake() {
  if (impl_->wake_event != nullptr) SetEvent(impl_->wake_event);
}

DirWatch::Outcome DirWatch::Collect(Change* first) {
  if (!impl_->completed) return Outcome::kNothing;
  impl_->completed = false;
  DWORD bytes = 0;
  if (!GetOverlappedResult(impl_->folder, &impl_->overlapped, &bytes, FALSE)) {
    return GetLastError() == ERROR_NOTIFY_ENUM_DIR ? Outcome::kLost : Outcome::kNothing;
  }
  // A successful read without records: the changes did not fit and were dropped.
  if (bytes == 0) return Outcome::kLost;
  const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(impl_->buffer.data());
  first->action = record->Action == FILE_ACTION_MODIFIED ? Action::kModified : Action::kOther;
  first->name = AnsiFromUtf16(reinterpret_cast<const char16_t*>(record->FileName),
                              record->FileNameLength / sizeof(WCHAR));
  return Outcome::kChange;
}

void DirWatch::Close() {
  if (impl_->pending && impl_->folder != INVALID_HANDLE_VALUE) {
    // The system writes into the buffer and signals the event until the read completes, so
    // both stay until the cancelled read has finished.
    CancelIoEx(impl_->folder, &impl_->overlapped);
    DWORD bytes = 0;
    GetOverlappedResult(impl_->folder, &impl_->overlapped, &bytes, TRUE);
    impl_->pending = false;
  }
  if (impl_->folder != INVALID_HANDLE_VALUE) CloseHandle(impl_->folder);
  impl_->folder = INVALID_HANDLE_VALUE;
  CloseHandleOnce(&impl_->read_event);
  CloseHandleOnce(&impl_->wake_event);
}

bool DirWatch::Unsupported(const SysError& error) { return error.code == ERROR_INVALID_FUNCTION; }

}  // namespace Tavrin::plat
