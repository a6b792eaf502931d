#pragma once

// The win32 body of an IoRecord: the OVERLAPPED block handed to every socket call, the record
// it belongs to, and what the platform must finish once the operation completes (a connect
// needs its connected context set).

#include <windows.h>
#include <winsock2.h>

#include "platform/CompletionPort.h"

namespace Tavrin::plat {

enum class RecordOperation { kNone, kConnect, kReceive, kSend };

struct IoRecord::Impl {
  OVERLAPPED overlapped;
  IoRecord* self = nullptr;
  RecordOperation operation = RecordOperation::kNone;
  SOCKET socket = INVALID_SOCKET;
};

}  // namespace Tavrin::plat
