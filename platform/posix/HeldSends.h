#pragma once

// The posix side of SendBatch (Socket.h) that the waits need: before a thread waits on an
// Event or sleeps, it writes the sends its batch holds, so that no thread waits for an answer
// to a send it has not written yet. Defined in Socket.cpp.

namespace Tavrin::plat {

// Writes the sends the calling thread's batch holds; nothing without a batch.
void WriteHeldSends();

}  // namespace Tavrin::plat
