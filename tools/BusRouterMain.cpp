// bus-router: the router "Platform" for development and tests. Listens on loopback, takes the
// first message of each connection as its route registration, routes by "Receiver" (see
// RouteTable.h) and writes one log line per message on standard output.
//
// Two threads per connection: one reads and routes, under the routing lock; one writes the
// frames routed to the connection, from a queue of its own that routing appends to under that
// lock, so that frames reach each connection in the order in which they were routed. A
// connection that stops reading thus holds up only its own frames, which wait in its queue
// (in memory, without limit) until it reads again or goes; the others' traffic goes on, and a
// stop request ends every thread within a poll period.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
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
#include "tools/RouteTable.h"

namespace Tavrin::tools {
namespace {

constexpr int kPollMs = 200;

// Log lines go to standard output whole, one at a time, each with its time (UTC).
class RouterLog {
 public:
  void Line(const std::string& text) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const int ms =
        static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm parts{};
    {
      plat::MutexLock lock(mutex_);
      const std::tm* utc = std::gmtime(&seconds);
      if (utc != nullptr) parts = *utc;
      std::printf("%02d:%02d:%02d.%03d %s\n", parts.tm_hour, parts.tm_min, parts.tm_sec, ms,
                  text.c_str());
      std::fflush(stdout);
    }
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
  explicit Router(RouterLog* log) : log_(log) {}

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
    while (open && !plat::StopRequested()) {
      const int n = link->connection.Read(chunk, sizeof(chunk), kPollMs);
      if (n == plat::Connection::kTimedOut) continue;
      if (n <= 0) break;  // closed or failed
      for (const std::string& payload : reader.Feed(chunk, static_cast<std::size_t>(n))) {
        RouteOutcome outcome;
        {
          plat::MutexLock lock(mutex_);
          outcome = table_.Receive(id, payload);
          Apply(outcome);
        }
        if (outcome.close) {
          open = false;
          break;
        }
      }
    }
    {
      plat::MutexLock lock(mutex_);
      links_.erase(id);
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
  plat::Mutex mutex_;
  RouteTable table_ TAVRIN_GUARDED_BY(mutex_);
  std::map<int, std::shared_ptr<Link>> links_ TAVRIN_GUARDED_BY(mutex_);
  std::vector<Reader> readers_;                 // the accepting thread's
  int next_id_ = 1;
};

// Publishes the address for the sock:// form: written beside and renamed into place, so that
// a reader never sees half an address. The C library's calls take the path as the narrow text
// it is (the ANSI code page on win32), as the file streams do.
bool WriteAddressFile(const std::string& path, const std::string& address) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << address << "\n";
    if (!file) return false;
  }
  std::remove(path.c_str());  // win32's rename does not replace a file
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Listens, publishes the address, routes until a stop request, and cleans up.
int Route(std::uint16_t port, const std::string& address_file) {
  if (!plat::StartSockets().ok() || !plat::CatchStopRequests()) {
    std::fprintf(stderr, "bus-router: cannot start sockets or catch Ctrl-C\n");
    return kExitFailed;
  }
  plat::Listener listener;
  plat::SysError listening = listener.Listen(port);
  if (!listening.ok()) {
    std::fprintf(stderr, "bus-router: cannot listen on 127.0.0.1:%d (error %d)\n",
                 static_cast<int>(port), listening.code);
    return kExitUnreachable;
  }
  const std::string address = "tcp://127.0.0.1:" + std::to_string(listener.Port());
  if (!address_file.empty() && !WriteAddressFile(address_file, address)) {
    std::fprintf(stderr, "bus-router: cannot write the address file %s\n", address_file.c_str());
    return kExitFailed;
  }
  RouterLog log;
  log.Line("bus-router listening on " + address +
           (address_file.empty() ? std::string() : " (published in " + address_file + ")"));
  Router router(&log);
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
        "write tcp://127.0.0.1:PORT into FILE (for sock://FILE); removed at exit"}});
  if (int code = kExitOk; !options.ParseOrFinish(argc, argv, &code)) return code;
  std::int64_t port = 0;
  if (options.Has("port") && !ParseNumber(options.Value("port"), 0, 65535, &port)) {
    std::fprintf(stderr, "bus-router: --port needs a number from 0 to 65535, not '%s'\n",
                 options.Value("port").c_str());
    return kExitUsage;
  }
  return Route(static_cast<std::uint16_t>(port), options.Value("address-file"));
}

}  // namespace
}  // namespace Tavrin::tools

int main(int argc, char** argv) { return Tavrin::tools::Run(argc, argv); }
