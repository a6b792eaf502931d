// bus-router: the router "Platform" for development and tests. Listens on loopback, takes the
// first message of each connection as its route registration, routes by "Receiver" (see
// RouteTable.h) and writes one log line per message on standard output, and one per run of
// bytes that belong to no frame; both quote long texts in part unless --whole-messages.
//
// Two threads per connection: one reads and routes, under the routing lock; one writes the
// frames routed to the connection, from a queue of its own that routing appends to under that
// lock, so that frames reach each connection in the order in which they were routed. A
// connection that stops reading thus holds up only its own frames, which wait in its queue
// (in memory, without limit) until it reads again or goes; the others' traffic goes on, and a
// stop request ends every thread within a poll period.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Signal.h"
#include "platform/Socket.h"
#include "tools/BusLink.h"
#include "tools/CommandLine.h"
#include "tools/RouteMonitor.h"
#include "tools/RouteTable.h"

namespace Tavrin::tools {
namespace {

constexpr int kPollMs = 200;

// Log lines go to standard output whole, one at a time, each with its time (UTC).
class RouterLog {
 public:
  void Line(const std::string& text) {
    const std::string time = TimeOfDay();
    plat::MutexLock lock(mutex_);
    std::printf("%s %s\n", time.c_str(), text.c_str());
    std::fflush(stdout);
  }

 private:
  plat::Mutex mutex_;
};

// One accepted connection. Its reader thread reads it and, once its writer thread has ended,
// closes it; its writer thread writes the frames of `queue`, in order.
struct Link {
  plat::Connection connection;
  plat::Mutex mutex;
  plat::CondVar wake;  // the writer's: a frame was queued, or `ending` was set
  std::deque<std::string> queue TAVRIN_GUARDED_BY(mutex);
  std::atomic<bool> ending{false};  // set under mutex: the writer is to end
  std::thread writer;
};

class Router {
 public:
  Router(RouterLog* log, std::size_t message_limit)
      : log_(log), message_limit_(message_limit), table_(message_limit) {}

  void Serve(plat::Listener* listener) {
    while (!plat::StopRequested()) {
      JoinFinishedReaders();
      plat::Connection connection = listener->Accept(kPollMs);
      if (!connection.Valid()) continue;
      auto link = std::make_shared<Link>();
      link->connection = std::move(connection);
      const int id = next_id_++;
      // The reader thread joins the writer before it lets go of the link.
      link->writer = std::thread([this, id, target = link.get()] { WriteThread(id, target); });
      {
        plat::MutexLock lock(mutex_);
        links_[id] = link;
        Apply(table_.Open(id));
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      readers_.push_back(Reader{std::thread([this, id, link, done] {
                                  ReadThread(id, link);
                                  done->store(true);
                                }),
                                done});
    }
    for (Reader& reader : readers_) reader.thread.join();
  }

 private:
  // The reading thread of one connection, and whether it has finished.
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // A connection's thread ends with the connection; it is joined then, so that a router that
  // serves one short connection after another keeps no stack or handle of the ended ones.
  void JoinFinishedReaders() {
    for (auto it = readers_.begin(); it != readers_.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = readers_.erase(it);
    }
  }

  void ReadThread(int id, std::shared_ptr<Link> link) {
    FrameReader reader;
    char chunk[8192];
    bool open = true;
    // Bytes that belong to no frame make one log line per run, written once a frame follows,
    // the connection goes quiet or it ends; the line quotes the run's beginning.
    std::string junk;
    std::size_t junk_size = 0;
    auto report_junk = [&] {
      if (junk_size == 0) return;
      plat::MutexLock lock(mutex_);
      Apply(table_.Skipped(id, junk, junk_size));
      junk.clear();
      junk_size = 0;
    };
    while (open && !plat::StopRequested()) {
      const int n = link->connection.Read(chunk, sizeof(chunk), kPollMs);
      if (n == plat::Connection::kTimedOut) {
        report_junk();
        continue;
      }
      if (n <= 0) break;  // closed or failed
      reader.Add(chunk, static_cast<std::size_t>(n));
      std::string payload;
      for (;;) {
        std::string skipped;
        const bool complete = reader.Next(&payload, &skipped);
        junk_size += skipped.size();
        if (message_limit_ == 0) {
          junk += skipped;
        } else if (junk.size() < message_limit_) {
          junk.append(skipped, 0, message_limit_ - junk.size());
        }
        if (!complete) break;
        report_junk();  // what came before this frame
        RouteOutcome outcome;
        {
          plat::MutexLock lock(mutex_);
          outcome = Route(id, payload);
          Apply(outcome);
        }
        if (outcome.close) {
          open = false;
          break;
        }
      }
    }
    report_junk();
    {
      plat::MutexLock lock(mutex_);
      links_.erase(id);
      monitor_.Closed(id);
      Apply(table_.Closed(id));
    }
    // Nothing is queued for the link any more; what is still queued has nobody to read it.
    {
      plat::MutexLock lock(link->mutex);
      link->ending = true;
    }
    link->wake.NotifyOne();
    link->writer.join();
    link->connection.Close();
  }

  // The writing thread of one connection: its queued frames, one after the other, each whole.
  // A write waits at most kPollMs at a time, so that the end of the link is seen while the
  // peer does not read.
  void WriteThread(int id, Link* link) {
    for (;;) {
      std::string frame;
      {
        plat::MutexLock lock(link->mutex);
        while (!link->ending && link->queue.empty()) link->wake.Wait(link->mutex);
        if (link->ending) return;
        frame = std::move(link->queue.front());
        link->queue.pop_front();
      }
      const int size = static_cast<int>(frame.size());
      int done = 0;
      while (done < size && !link->ending) {
        const int n = link->connection.WriteSome(frame.data() + done, size - done, kPollMs);
        if (n == plat::Connection::kTimedOut) continue;
        if (n < 0) {
          log_->Line("#" + std::to_string(id) + ": write failed");
          break;
        }
        done += n;
      }
    }
  }

  // What a payload from `id` makes the router do: a monitor's payloads are the monitor's, all
  // others are routed, and a copy of each routing goes to every monitor. Called under mutex_.
  RouteOutcome Route(int id, const std::string& payload) TAVRIN_REQUIRES(mutex_) {
    RouteOutcome outcome;
    if (monitor_.Take(id, table_.RouteOf(id).empty(), payload, &outcome)) return outcome;
    outcome = table_.Receive(id, payload);
    if (!monitor_.Empty()) {
      std::vector<RoutedFrame> copies = monitor_.Observe(
          id, payload, outcome,
          [this](int connection) TAVRIN_REQUIRES(mutex_) { return table_.RouteOf(connection); },
          TimeOfDay());
      outcome.frames.insert(outcome.frames.end(), copies.begin(), copies.end());
    }
    return outcome;
  }

  // Writes the outcome's log lines and queues its frames. Called under mutex_, so that frames
  // from different senders keep the order in which they were routed.
  void Apply(const RouteOutcome& outcome) TAVRIN_REQUIRES(mutex_) {
    for (const std::string& line : outcome.log) log_->Line(line);
    for (const RoutedFrame& routed : outcome.frames) {
      auto found = links_.find(routed.connection);
      if (found == links_.end()) continue;
      Link& target = *found->second;
      {
        plat::MutexLock lock(target.mutex);
        target.queue.push_back(routed.frame);
      }
      target.wake.NotifyOne();
    }
  }

  RouterLog* log_;
  const std::size_t message_limit_;  // 0: log lines quote messages whole
  plat::Mutex mutex_;
  RouteTable table_ TAVRIN_GUARDED_BY(mutex_);
  RouteMonitor monitor_ TAVRIN_GUARDED_BY(mutex_);
  std::map<int, std::shared_ptr<Link>> links_ TAVRIN_GUARDED_BY(mutex_);
  std::vector<Reader> readers_;  // the accepting thread's
  int next_id_ = 1;
};

// Publishes the address for the sock:// form: written beside and renamed into place, so that
// a reader never sees half an address. The C library's calls take the path as the narrow text
// it is (the ANSI code page on win32). False with the system's reason in *error.
bool WriteAddressFile(const std::string& path, const std::string& address, std::string* error) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  const std::string line = address + "\n";
  const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
  const int write_error = errno;
  if (std::fclose(file) != 0 || !written) {
    *error = std::strerror(written ? errno : write_error);
    std::remove(temporary.c_str());
    return false;
  }
  std::remove(path.c_str());  // win32's rename does not replace a file
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// Listens, publishes the address, routes until a stop request, and cleans up.
int Route(std::uint16_t port, const std::string& address_file, std::size_t message_limit) {
  if (!plat::StartSockets().ok() || !plat::CatchStopRequests()) {
    std::fprintf(stderr, "bus-router: cannot start sockets or catch Ctrl-C\n");
    return kExitFailed;
  }
  plat::Listener listener;
  plat::SysError listening = listener.Listen(port);
  if (!listening.ok()) {
    const std::string reason = listening.kind == plat::ErrorKind::kAddressInUse
                                   ? "address already in use (another program has the port)"
                                   : plat::ErrorText(listening.code);
    std::fprintf(stderr, "bus-router: cannot listen on 127.0.0.1:%d: %s\n", static_cast<int>(port),
                 reason.c_str());
    return kExitFailed;
  }
  const std::string address = "tcp://127.0.0.1:" + std::to_string(listener.Port());
  std::string error;
  if (!address_file.empty() && !WriteAddressFile(address_file, address, &error)) {
    std::fprintf(stderr, "bus-router: cannot write the address file %s: %s\n", address_file.c_str(),
                 error.c_str());
    return kExitFailed;
  }
  RouterLog log;
  log.Line("bus-router listening on " + address +
           (address_file.empty() ? std::string() : " (published in " + address_file + ")"));
  Router router(&log, message_limit);
  router.Serve(&listener);
  listener.Close();
  if (!address_file.empty()) std::remove(address_file.c_str());
  log.Line("bus-router stopped");
  plat::EndSockets();
  return kExitOk;
}

int Run(int argc, char** argv) {
  CommandLine options(
      "bus-router",
      "the bus router \"Platform\" for development and tests: routes the "
      "messages of the apps that connect to it and logs each one",
      {{"port", "PORT", "listen on this loopback port (default 0: a free one)"},
       {"address-file", "FILE",
        "write tcp://127.0.0.1:PORT into FILE (for sock://FILE); removed at exit"},
       {"whole-messages", "",
        "quote messages whole in the log (default: their first " +
            std::to_string(kLogMessageLimit) + " bytes and their size)"}},
      "The log, one line per message, goes to standard output; Ctrl-C stops the router.\n"
      "\nExit codes: 0 stopped by Ctrl-C, 1 cannot start (the port is in use, the address\n"
      "file cannot be written), 2 bad command line.\n");
  if (int code = kExitOk; !options.ParseOrFinish(argc, argv, &code)) return code;
  std::int64_t port = 0;
  if (options.Has("port") && !ParseNumber(options.Value("port"), 0, 65535, &port)) {
    std::fprintf(stderr, "bus-router: --port needs a number from 0 to 65535, not '%s'\n",
                 options.Value("port").c_str());
    return kExitUsage;
  }
  return Route(static_cast<std::uint16_t>(port), options.Value("address-file"),
               options.Has("whole-messages") ? 0 : kLogMessageLimit);
}

}  // namespace
}  // namespace Tavrin::tools

int main(int argc, char** argv) { return Tavrin::tools::Run(argc, argv); }
