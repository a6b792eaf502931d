#pragma once

// A watch on one folder for writes that change the last-write time of the entries directly in
// it (not in its sub-folders). Used by the script engine's folder monitors: one thread opens
// the watch, creates its wait event, and then cycles through Read, Wait and Collect; another
// thread may call Wake to end the wait early (to stop the monitor).
//
// Thread-safety: Wake may be called from any thread at any time while the object lives; every
// other operation belongs to the one thread that owns the watch. The owner must not destroy
// the object while another thread may still call Wake.
//
// win32: CreateFileA(FILE_LIST_DIRECTORY, all share flags, FILE_FLAG_BACKUP_SEMANTICS |
// FILE_FLAG_OVERLAPPED), ReadDirectoryChangesW (overlapped, not recursive,
// FILE_NOTIFY_CHANGE_LAST_WRITE) completing into an automatic-reset event, and a second event
// for Wake (the system resets the read's event whenever a read starts, so a wake-up signalled
// on it could be lost). Stopping cancels a pending read with CancelIoEx and waits for it to
// complete before the buffer, the overlapped record and the events are released.
// posix: inotify (IN_MODIFY, IN_ONLYDIR) and an eventfd for Wake, polled together; a read
// takes the queued events into the buffer.
//
// Never throws (but std::bad_alloc) and never logs.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/SysError.h"

namespace Tavrin::plat {

class DirWatch {
 public:
  enum class Action {
    kModified,  // the entry's contents or last-write time changed
    kOther,     // any other action the system reported
  };

  enum class Outcome {
    kNothing,  // no read has completed (the wait was ended by Wake)
    kChange,   // a read completed; *first holds its first record
    kLost,     // the system lost changes (the buffer was too small): read with a larger buffer
  };

  struct Change {
    Action action = Action::kOther;
    // The entry's name relative to the folder, in the ANSI code page (win32) or as the file
    // system holds it (posix); letter case as the system reports it.
    std::string name;
  };

  DirWatch();
  // Stops a pending read (see Close) and releases everything.
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Opens `folder` (a narrow path: ANSI code page on win32) for watching.
  // Requires: not open yet. Errors: the system's (kOther mostly) when the folder does not
  // exist, is no folder or cannot be opened.
  SysError Open(const std::string& folder);

  // Creates the event that Wait blocks on and the wake-up that Wake signals.
  // Requires: not created yet. Errors: the system's, when an event cannot be created.
  SysError CreateWaitEvent();

  // Starts a read of the next changes into a zeroed buffer of `buffer_bytes` bytes (replacing
  // the previous buffer), unless a read is still pending, in which case it does nothing and
  // succeeds. Requires: Open and CreateWaitEvent succeeded.
  // Errors: the system's when the read is refused; see Unsupported.
  SysError Read(std::size_t buffer_bytes);

  // Blocks until the pending read has completed or Wake was called (a Wake before the wait is
  // kept for it). Returns kNone then; the system's error when the wait failed.
  SysError Wait();

  // Ends the current or the next Wait. Any thread; never blocks for long.
  void Wake();

  // After a Wait: takes the result of a completed read. kChange fills *first with the first
  // record only (later records of the same read are dropped). A read that completed with a
  // failure gives kNothing; the next Read reports what is wrong.
  Outcome Collect(Change* first);

  // Cancels a pending read and waits until it has completed, then closes the folder and the
  // events. Idempotent; the destructor calls it.
  void Close();

  // True when `error`, returned by Read, says that the folder's file system cannot report
  // changes (win32: ERROR_INVALID_FUNCTION). posix: Read never fails that way.
  static bool Unsupported(const SysError& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Tavrin::plat
