/*
 * Runs an HTTP and WebSocket server and two router connections on one io_context, all in the
 * thread that calls Run, so the shared state needs no lock. An HttpSession serves the console page
 * or hands its stream to a Page. A page's message becomes an event on the bus line, and an entry
 * in pending_ under its sequence number leads the answer, or a timeout, back to that page. Other
 * bus messages go to all open pages, the monitor's traffic only to those that asked for it. Listen
 * must succeed before Run is called.
 */
#include "tools/web/WebFront.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "framework/message/Package.h"
#include "tools/BusLink.h"
#include "tools/RouteMonitor.h"
#include "tools/web/WebMessages.h"

namespace Tavrin::tools {

// The console page, embedded by the build (ConsolePage.cpp, made from console.html).
extern const char kConsolePage[];
// The array is declared without a length, so sizeof cannot give its size here.
extern const std::size_t kConsolePageSize;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

// Retry's log line spells this out as "500 ms"; change both together.
constexpr auto kReconnect = std::chrono::milliseconds(500);
// The most that one read of a page's message takes in. Together with the size check in
// Page::Received it bounds what an endless message can make the front hold.
constexpr std::size_t kReadChunk = 64 * 1024;

void Log(const std::string& line) {
  std::printf("%s %s\n", TimeOfDay().c_str(), line.c_str());
  std::fflush(stdout);
}

// One connection to the router, made again every half second while it is away. Its first
// bytes are the registration that `registration` makes afresh for each connection.
class BusLine : public std::enable_shared_from_this<BusLine> {
 public:
  using PayloadHandler = std::function<void(const std::string&)>;
  using ChangeHandler = std::function<void(bool up)>;

  BusLine(asio::io_context& io, std::string address, std::string label,
          std::function<Package()> registration, PayloadHandler on_payload, ChangeHandler on_change)
      : io_(io),
        socket_(io),
        timer_(io),
        address_(std::move(address)),
        label_(std::move(label)),
        registration_(std::move(registration)),
        on_payload_(std::move(on_payload)),
        on_change_(std::move(on_change)) {}

  // Needs a BusLine already owned by a shared_ptr, because Connect calls shared_from_this; the
  // constructor could not do this itself.
  void Start() { Connect(); }
  bool Up() const { return up_; }

  // Queues one frame; false when the line is down.
  bool Send(std::string frame) {
    // Nothing is kept for a later connection: a frame offered while the line is down is the
    // caller's to report, as FromPage does.
    if (!up_) return false;
    queue_.push_back(std::move(frame));
    Write();
    return true;
  }

  // Final: stopped_ keeps Connect and Retry from starting again, and the raised generation_ makes
  // handlers already queued return without touching the line. on_change_ is not called.
  void Stop() {
    stopped_ = true;
    ++generation_;
    timer_.cancel();
    ErrorCode ignored;
    socket_.close(ignored);
  }

 private:
  void Connect() {
    if (stopped_) return;
    RouterEndpoint endpoint;
    std::string error;
    // The address is resolved anew at each attempt, and a failure here is retried just like a
    // refused connection.
    if (!ResolveRouter(address_, 0, &endpoint, &error)) {
      Retry(error);
      return;
    }
    // The old socket was closed by Lost or by a failed attempt, so each attempt starts with a
    // fresh one.
    socket_ = tcp::socket(io_);
    const tcp::endpoint target(asio::ip::address_v4(endpoint.address), endpoint.port);
    // Each attempt takes a number of its own, and its handlers compare it when they run. A handler
    // left over from connection 3 thus does nothing once connection 4 has begun.
    const unsigned generation = ++generation_;
    socket_.async_connect(target, [self = shared_from_this(), generation](ErrorCode ec) {
      if (generation != self->generation_) return;
      if (ec) {
        self->Retry("no router at " + self->address_ + " (" + ec.message() + ")");
        return;
      }
      self->Connected();
    });
  }

  void Connected() {
    ErrorCode ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // Set before on_change_ is called, since the state text sent to the pages reads Up().
    up_ = true;
    reported_ = false;
    // A new reader, so that half a frame left from the last connection is not joined to the first
    // bytes of this one.
    reader_ = std::make_unique<FrameReader>();
    queue_.clear();
    // The registration has to be the first frame, because the router takes the first message of a
    // connection as just that. Send refuses frames until up_ is set, and this handler runs without
    // a break, so nothing can get ahead of it.
    queue_.push_back(registration_().ToFramedString());
    Log(label_ + ": connected to the router at " + address_);
    Write();
    Read();
    on_change_(true);
  }

  void Retry(const std::string& why) {
    if (stopped_) return;
    // Logs only the first failure since the last connection. With the router away for ten seconds
    // there are about twenty attempts but one such line; Connected clears the flag.
    if (!reported_) Log(label_ + ": " + why + "; trying again every 500 ms");
    reported_ = true;
    timer_.expires_after(kReconnect);
    // A cancelled wait arrives with an error and is ignored. If the timer had already fired when
    // Stop came, Connect still returns because of stopped_.
    timer_.async_wait([self = shared_from_this()](ErrorCode ec) {
      if (!ec) self->Connect();
    });
  }

  void Lost(const ErrorCode& ec) {
    // A read and a write can both fail on the same connection; the first one does the work here.
    if (!up_) return;
    up_ = false;
    // Raised before the socket is closed, so that the operations which the close aborts find
    // another number and do not report a second loss.
    ++generation_;
    queue_.clear();
    writing_ = false;
    ErrorCode ignored;
    socket_.close(ignored);
    Log(label_ + ": the router connection ended (" + ec.message() + ")");
    // up_ is false by now, so the pages are told "unreachable". Frames still in the queue were
    // dropped above; their pages hear of it through the answer timeout.
    on_change_(false);
    Retry("the router is away");
  }

  void Write() {
    // One write at a time, as two async_write calls on one socket could mix their bytes. The
    // completion handler calls Write again, so the queue empties itself in order.
    if (writing_ || queue_.empty() || !up_) return;
    writing_ = true;
    const unsigned generation = generation_;
    // The buffer points into the front element, which must stay until the write ends. Adding to
    // the back of a deque does not move it, so Send may queue more meanwhile.
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self = shared_from_this(), generation](ErrorCode ec, std::size_t) {
                        if (generation != self->generation_) return;
                        self->writing_ = false;
                        if (ec) {
                          self->Lost(ec);
                          return;
                        }
                        self->queue_.pop_front();
                        self->Write();
                      });
  }

  void Read() {
    const unsigned generation = generation_;
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this(), generation](
                                                      ErrorCode ec, std::size_t size) {
      if (generation != self->generation_) return;
      if (ec) {
        self->Lost(ec);
        return;
      }
      // One read may hold several frames, or only part of one, which the reader keeps for the
      // next. The next read starts after this loop, so chunk_ is not overwritten while it is used.
      for (const std::string& payload : self->reader_->Feed(self->chunk_.data(), size)) {
        self->on_payload_(payload);
        if (generation != self->generation_) return;  // the handler stopped the line
      }
      self->Read();
    });
  }

  asio::io_context& io_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string address_;
  std::string label_;
  std::function<Package()> registration_;
  PayloadHandler on_payload_;
  ChangeHandler on_change_;
  std::unique_ptr<FrameReader> reader_;
  std::array<char, 8192> chunk_{};
  std::deque<std::string> queue_;
  unsigned generation_ = 0;  // handlers of an earlier connection see another value and stop
  bool up_ = false;
  bool writing_ = false;
  bool stopped_ = false;
  bool reported_ = false;  // "trying again" was said since the last connection
};

}  // namespace

class WebFront::Impl {
 public:
  class Page;
  class HttpSession;

  explicit Impl(WebOptions options) : options_(std::move(options)), acceptor_(io_), ticker_(io_) {}

  bool Listen(std::string* error);
  std::uint16_t Port() const { return port_; }
  void Run(bool (*stop)());

  // For the sessions and pages.
  asio::io_context& Io() { return io_; }
  int PageCount() const { return static_cast<int>(pages_.size()); }
  void Upgrade(beast::tcp_stream stream, http::request<http::string_body> request, bool traffic);
  void Opened(const std::shared_ptr<Page>& page);
  void Gone(Page* page);
  void FromPage(const std::shared_ptr<Page>& page, bool binary, bool oversize,
                const std::string& text);

 private:
  // A page message on its way to the plugin. The entry ends with the answer, the timeout or the
  // stop of the front, whichever is first; destroying its timer cancels the wait.
  struct Pending {
    // Weak, so that a question still waiting does not keep a closed page alive.
    std::weak_ptr<Page> page;
    Json::Value func;  // the message's "Func", for the answer
    std::unique_ptr<asio::steady_timer> timer;
  };

  void Accept();
  void Tick(bool (*stop)());
  void FromBus(const std::string& payload);
  void FromMonitor(const std::string& payload);
  void BusChanged();
  void Broadcast(const std::string& text, bool traffic_only);
  std::string NewSequence();
  std::string StateText(const std::string& session) const;

  WebOptions options_;
  asio::io_context io_;  // first to be made, last to go: the handlers it destroys own pages
  tcp::acceptor acceptor_;
  asio::steady_timer ticker_;
  std::uint16_t port_ = 0;
  // Null until Run makes it, which is why StateText tests it first.
  std::shared_ptr<BusLine> bus_;
  std::shared_ptr<BusLine> monitor_;
  // The pages that finished their handshake and were let in. A page still shaking hands is held by
  // its handler alone and is not counted.
  std::set<std::shared_ptr<Page>> pages_;
  std::map<std::string, Pending> pending_;  // sequence -> the page that waits for its answer
  // Counts up for every upgrade, also for pages refused later, so numbers in the log may have
  // gaps.
  int next_page_ = 1;
  unsigned fallback_sequence_ = 100000;
  bool stopping_ = false;
};

// One WebSocket connection. Reads messages piece by piece, so that a message too large for the
// bus is read to its end and dropped without being held; writes what it is sent in order, from
// a queue of its own.
class WebFront::Impl::Page : public std::enable_shared_from_this<Page> {
 public:
  // With the name "PageGate" and id 3 the session begins "PageGatePage3-", followed by a generated
  // sequence. The id tells pages of this run apart, the sequence those of different runs.
  Page(Impl* front, beast::tcp_stream stream, int id, bool traffic)
      : front_(front),
        ws_(std::move(stream)),
        id_(id),
        traffic_(traffic),
        session_(front->options_.name + "Page" + std::to_string(id) + "-" +
                 Package::GenSequence()) {}

  int Id() const { return id_; }
  bool Traffic() const { return traffic_; }
  const std::string& Session() const { return session_; }

  void Accept(http::request<http::string_body> request) {
    request_ = std::move(request);
    // The stream arrives with the 30 second limit that HttpSession::Read set; left in place, it
    // would cut off a healthy page.
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket's own time limits rule now
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(10);
    limits.idle_timeout = std::chrono::seconds(kIdleSeconds);
    // Pings a quiet page, so that one which is open but has nothing to say is not taken for dead
    // by idle_timeout.
    limits.keep_alive_pings = true;
    ws_.set_option(limits);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, "pagegate-web");
    }));
    ws_.read_message_max(0);  // bounded by Read, which drops what is too large
    ws_.async_accept(request_, [self = shared_from_this()](ErrorCode ec) {
      if (ec) {
        self->Close();
        return;
      }
      // Has to come before Opened, which sends the state at once: Send ignores a page that is not
      // open.
      self->open_ = true;
      self->front_->Opened(self);
      self->Read();
    });
  }

  // Queues one text message; a page whose queue overflows is disconnected.
  void Send(std::string text) {
    if (!open_) return;
    // Looks at what waits already, not at the new text, so one message may take the queue past the
    // limit and only the next one disconnects the page. A slow page therefore cannot make the
    // queue grow without end.
    if (queued_ > kPageQueueBytes) {
      Log("page #" + std::to_string(id_) + " does not read what it is sent (" +
          std::to_string(queued_) + " bytes wait); disconnected");
      Drop();
      return;
    }
    queued_ += text.size();
    queue_.push_back(std::move(text));
    Write();
  }

  // Ends the connection without a closing handshake, since a page that does not read would not
  // answer one. Close then takes the page out of the front's set, so a caller that loops over
  // pages must loop over a copy.
  void Drop() {
    open_ = false;
    ErrorCode ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    Close();
  }

 private:
  void Read() {
    ws_.async_read_some(
        buffer_, kReadChunk,
        [self = shared_from_this()](ErrorCode ec, std::size_t) { self->Received(ec); });
  }

  void Received(const ErrorCode& ec) {
    if (ec) {
      Close();
      return;
    }
    const bool binary = ws_.got_binary();
    // Binary data is never gathered, only read past, because FromPage refuses it whatever it says.
    if (!binary && !oversize_) {
      if (message_.size() + buffer_.size() > kLargestBusPayload) {
        oversize_ = true;
        // Swapping with an empty string gives the memory back at once; clear() would usually keep
        // it. The rest of the message is then read and thrown away until its end.
        std::string().swap(message_);
      } else {
        message_ += beast::buffers_to_string(buffer_.data());
      }
    }
    buffer_.consume(buffer_.size());
    if (ws_.is_message_done()) {
      // The state is reset before FromPage is called, so the next message starts from nothing.
      const bool oversize = oversize_;
      oversize_ = false;
      std::string text;
      text.swap(message_);
      front_->FromPage(shared_from_this(), binary, oversize, text);
    }
    // FromPage may have dropped the page, when its reply met a full queue; a closed page is not
    // read again.
    if (!closed_) Read();
  }

  void Write() {
    // A WebSocket stream allows one write at a time, so a message waits until the one before it is
    // done.
    if (writing_ || queue_.empty() || !open_) return;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](ErrorCode ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) {
                        self->Close();
                        return;
                      }
                      self->queued_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      self->Write();
                    });
  }

  void Close() {
    // Read errors, write errors and Drop all end here, often more than one for the same page; only
    // the first reports to Gone.
    if (closed_) return;
    closed_ = true;
    open_ = false;
    queue_.clear();
    queued_ = 0;
    front_->Gone(this);
  }

  Impl* front_;
  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  std::string message_;    // the message read so far
  bool oversize_ = false;  // the message being read is too large and is dropped
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;  // bytes in queue_
  bool writing_ = false;
  bool open_ = false;
  bool closed_ = false;
  int id_;
  bool traffic_;
  std::string session_;
};

// One HTTP connection: serves the page, answers other paths with 404, and hands a WebSocket
// request for "/ws" to a Page.
class WebFront::Impl::HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Impl* front, tcp::socket socket) : front_(front), stream_(std::move(socket)) {}

  void Read() {
    // A parser is good for one message, so each request on a kept-alive connection gets a new one.
    // buffer_ stays, as it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](ErrorCode ec, std::size_t) {
                       if (ec) {
                         ErrorCode ignored;
                         self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                         return;
                       }
                       self->Handle(self->parser_->release());
                     });
  }

 private:
  void Handle(http::request<http::string_body> request) {
    const std::string target(request.target());
    const std::size_t question = target.find('?');
    // For "/ws?traffic=1" the path is "/ws" and the query "traffic=1". Without a question mark
    // find gives npos, and substr then takes the whole target as the path.
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    if (websocket::is_upgrade(request)) {
      if (path != "/ws") {
        Respond(request, http::status::not_found, "text/plain", "no WebSocket here; use /ws\n");
        return;
      }
      if (front_->PageCount() >= kMaxPages) {
        Respond(request, http::status::service_unavailable, "text/plain",
                "too many pages (at most " + std::to_string(kMaxPages) + ")\n");
        return;
      }
      // The added ampersands make the search match a whole parameter at any place: "a=2&traffic=1"
      // is found, "traffic=10" is not.
      const bool traffic = ("&" + query + "&").find("&traffic=1&") != std::string::npos;
      // The stream moves to the Page, so this session must not use it afterwards. It starts no
      // further operation and goes when its handler returns.
      front_->Upgrade(std::move(stream_), std::move(request), traffic);
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      Respond(request, http::status::method_not_allowed, "text/plain", "only GET\n");
      return;
    }
    if (path == "/") {
      Respond(request, http::status::ok, "text/html; charset=utf-8",
              std::string(kConsolePage, kConsolePageSize));
      return;
    }
    Respond(request, http::status::not_found, "text/plain", "not found\n");
  }

  void Respond(const http::request<http::string_body>& request, http::status status,
               const char* type, std::string body) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::server, "pagegate-web");
    response->set(http::field::content_type, type);
    response->set(http::field::cache_control, "no-store");
    response->keep_alive(request.keep_alive());
    const bool head = request.method() == http::verb::head;
    response->body() = std::move(body);
    // Sets Content-Length from the full body. The body is emptied only after that, so a HEAD
    // answer states the size that GET would send.
    response->prepare_payload();
    if (head) response->body().clear();
    // async_write does not copy the response, so it has to live until the handler runs; `body` and
    // `request` are needed only during this call.
    response_ = response;
    const bool keep = response->keep_alive();
    http::async_write(stream_, *response,
                      [self = shared_from_this(), keep](ErrorCode ec, std::size_t) {
                        self->response_.reset();
                        if (ec || !keep) {
                          ErrorCode ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        // The connection is kept: waits for its next request with a new time
                        // limit.
                        self->Read();
                      });
  }

  Impl* front_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<void> response_;  // the response being written
};

// Opens the port but accepts nobody yet; connections wait in the system's queue until Run. On
// failure `error` holds a whole sentence, whose wording the program's exit code depends on.
bool WebFront::Impl::Listen(std::string* error) {
  ErrorCode ec;
  const asio::ip::address address = asio::ip::make_address(options_.host, ec);
  if (ec) {
    *error = "'" + options_.host + "' is not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  // The option counts only when set before bind. Each step is skipped once ec is set, so the first
  // failure is the one reported.
  if (!ec && TAVRIN_WEB_REUSE_ADDRESS) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) + " (" +
             ec.message() + ")";
    return false;
  }
  // Asks the socket, because with port 0 the system chose the number.
  port_ = acceptor_.local_endpoint().port();
  return true;
}

void WebFront::Impl::Run(bool (*stop)()) {
  bus_ = std::make_shared<BusLine>(
      io_, options_.router, "bus " + options_.name,
      [this] { return RegistrationRequest(options_.name); },
      [this](const std::string& payload) { FromBus(payload); }, [this](bool) { BusChanged(); });
  const std::string monitor_name = options_.name + "Monitor";
  // A second connection with its own name, so that watched traffic does not mix with the messages
  // meant for the app. Its ups and downs are not told to the pages, whose "Router" state follows
  // bus_ alone.
  monitor_ = std::make_shared<BusLine>(
      io_, options_.router, "monitor " + monitor_name,
      [monitor_name] { return MonitorRequest(monitor_name); },
      [this](const std::string& payload) { FromMonitor(payload); }, [](bool) {});
  bus_->Start();
  monitor_->Start();
  Accept();
  Tick(stop);
  io_.run();
  // Stopped: every connection is closed and the handlers still waiting are run to their end,
  // so that nothing outlives the context that it belongs to.
  io_.restart();
  // An HTTP connection may still have most of its 30 seconds left, so the wait has a limit;
  // run_for returns sooner when no work remains.
  io_.run_for(std::chrono::seconds(2));
}

// Polls the stop function every 100 ms from the loop's own thread, so the whole shutdown runs as
// one handler and no other handler sees it half done.
void WebFront::Impl::Tick(bool (*stop)()) {
  ticker_.expires_after(std::chrono::milliseconds(100));
  ticker_.async_wait([this, stop](ErrorCode ec) {
    if (ec) return;
    if (!stop()) {
      Tick(stop);
      return;
    }
    stopping_ = true;
    ErrorCode ignored;
    acceptor_.close(ignored);
    bus_->Stop();
    monitor_->Stop();
    pending_.clear();
    // Drop takes each page out of pages_ through Gone, which would spoil an iterator over the set
    // itself.
    const std::set<std::shared_ptr<Page>> pages = pages_;
    for (const auto& page : pages) page->Drop();
    // Without this, run() would go on until the last idle HTTP connection ended.
    io_.stop();
  });
}

void WebFront::Impl::Accept() {
  acceptor_.async_accept(io_, [this](ErrorCode ec, tcp::socket socket) {
    // Closing the acceptor completes this wait with an error; going on would start another accept
    // on a closed socket. Other errors concern one connection, and accepting continues.
    if (stopping_ || !acceptor_.is_open()) return;
    if (!ec) std::make_shared<HttpSession>(this, std::move(socket))->Read();
    Accept();
  });
}

void WebFront::Impl::Upgrade(beast::tcp_stream stream, http::request<http::string_body> request,
                             bool traffic) {
  auto page = std::make_shared<Page>(this, std::move(stream), next_page_++, traffic);
  page->Accept(std::move(request));
}

void WebFront::Impl::Opened(const std::shared_ptr<Page>& page) {
  // A handshake begun before the stop can still finish while Run drains the last handlers.
  if (stopping_) {
    page->Drop();
    return;
  }
  if (PageCount() >= kMaxPages) {  // others were accepted while this one shook hands
    Log("page #" + std::to_string(page->Id()) + " refused: too many pages");
    page->Drop();
    return;
  }
  // The page joins the set before it gets its state, so a change of the bus line from now on
  // reaches it too.
  pages_.insert(page);
  Log("page #" + std::to_string(page->Id()) + " connected (session " + page->Session() +
      (page->Traffic() ? ", with the traffic" : "") + "), " + std::to_string(PageCount()) +
      " page(s)");
  page->Send(StateText(page->Session()));
}

// Finds the page by its address. One that was refused or failed its handshake is not in the set,
// so no "closed" line is logged for it.
void WebFront::Impl::Gone(Page* page) {
  for (auto it = pages_.begin(); it != pages_.end(); ++it) {
    if (it->get() != page) continue;
    Log("page #" + std::to_string(page->Id()) + " closed");
    pages_.erase(it);  // the page's handlers still hold it while they run
    return;
  }
}

std::string WebFront::Impl::StateText(const std::string& session) const {
  Json::Value state(Json::objectValue);
  state["Type"] = "State";
  state["Router"] = bus_ && bus_->Up() ? "connected" : "unreachable";
  state["Name"] = options_.name;
  state["Plugin"] = options_.plugin;
  if (!session.empty()) state["SessionId"] = session;
  return Compact(state);
}

void WebFront::Impl::BusChanged() {
  const std::set<std::shared_ptr<Page>> pages = pages_;
  for (const auto& page : pages) page->Send(StateText(page->Session()));
}

std::string WebFront::Impl::NewSequence() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string sequence = "SEQ" + Package::GenSequence();
    // "SEQ" and six more characters make nine; another length means that the generator did not
    // deliver. A number still in pending_ is passed over, or two pages would share one answer.
    if (sequence.size() == 9 && pending_.count(sequence) == 0) return sequence;
  }
  // No random source, or a run of draws that are all waiting: a counter of the same form.
  for (;;) {
    // Stays at six digits: after 999999 comes 100000 again.
    fallback_sequence_ = fallback_sequence_ >= 999999 ? 100000 : fallback_sequence_ + 1;
    const std::string sequence = "SEQ" + std::to_string(fallback_sequence_);
    if (pending_.count(sequence) == 0) return sequence;
  }
}

// Each refusal is told to the page in a message of its own and leaves nothing in pending_. Only a
// message that was handed to the bus line gets an entry and a timer.
void WebFront::Impl::FromPage(const std::shared_ptr<Page>& page, bool binary, bool oversize,
                              const std::string& text) {
  if (binary) {
    page->Send(Compact(PageError("a binary message: the front takes text messages of JSON")));
    return;
  }
  if (oversize) {
    page->Send(Compact(PageError("the message is larger than the bus carries (at most " +
                                 std::to_string(kLargestBusPayload) + " bytes)")));
    return;
  }
  Json::Value message;
  std::string error;
  if (!ReadWebMessage(text, &message, &error)) {
    page->Send(Compact(PageError(error)));
    return;
  }
  if (!bus_->Up()) {
    page->Send(Compact(PageError("the router is unreachable; the message was not sent")));
    return;
  }
  const std::string sequence = NewSequence();
  const Package event = WebEvent(options_.name, options_.plugin, page->Session(), sequence, message,
                                 static_cast<unsigned>(options_.answer_seconds));
  std::string frame = event.ToFramedString();
  // Checked again here because the event wraps the page's text and is longer: a message just under
  // the limit can exceed it once wrapped.
  if (frame.size() > kLargestBusPayload + 9) {  // "\n" + up to 7 digits + "\n" + payload
    page->Send(Compact(PageError("the message is larger than the bus carries (at most " +
                                 std::to_string(kLargestBusPayload) + " bytes with its event)")));
    return;
  }
  // The entry may follow the send, because the answer is read by a later handler of the same
  // thread.
  bus_->Send(std::move(frame));
  Pending& pending = pending_[sequence];
  pending.page = page;
  // Without a "Func" that is a string, func stays null.
  if (message["Func"].isString()) pending.func["Func"] = message["Func"];
  pending.timer =
      std::make_unique<asio::steady_timer>(io_, std::chrono::seconds(options_.answer_seconds));
  // Captures the sequence and not the entry, which may be gone by then. If the answer came after
  // the timer had fired but before this ran, the lookup finds nothing and the page gets no second
  // answer.
  pending.timer->async_wait([this, sequence](ErrorCode ec) {
    if (ec) return;
    auto found = pending_.find(sequence);
    if (found == pending_.end()) return;
    if (auto waiting = found->second.page.lock()) {
      waiting->Send(Compact(TimeoutAnswer(sequence, found->second.func)));
    }
    pending_.erase(found);
  });
}

void WebFront::Impl::FromBus(const std::string& payload) {
  Package message;
  if (!message.Parse(payload).ok || !message.Root().isObject()) {
    Log("an unreadable message from the bus was dropped");
    return;
  }
  const Json::Value& root = message.Root();
  // An answer goes to the one page that asked, matched by sequence alone. If that page has closed,
  // the entry is removed and the answer dropped without a log line.
  if (TextMember(root, "MsgType") == "Response") {
    auto found = pending_.find(TextMember(root, "Sequence"));
    if (found != pending_.end()) {
      if (auto page = found->second.page.lock()) {
        page->Send(Compact(AnswerFor(message, found->second.func)));
      }
      pending_.erase(found);  // its timer is cancelled as it goes
      return;
    }
    // An answer that came too late (its page had "998" already) or that nobody asked for.
    Log("an answer to no waiting message was dropped: " + TextMember(root, "Sequence"));
    return;
  }
  // Not an answer, so it was sent to the app's name and concerns every page.
  Broadcast(Compact(BusForPage(root)), false);
}

void WebFront::Impl::FromMonitor(const std::string& payload) {
  Package event;
  if (!event.Parse(payload).ok || !event.Root().isObject()) return;
  const Json::Value traffic = TrafficForPage(event.Root());
  // Null marks an event with nothing to show the pages.
  if (traffic.isNull()) return;
  Broadcast(Compact(traffic), true);
}

void WebFront::Impl::Broadcast(const std::string& text, bool traffic_only) {
  // Send may drop a page that does not read, and this changes pages_ during the loop. The copy
  // also keeps each page alive until the loop is done.
  const std::set<std::shared_ptr<Page>> pages = pages_;
  for (const auto& page : pages) {
    if (!traffic_only || page->Traffic()) page->Send(text);
  }
}

WebFront::WebFront(WebOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is complete, as unique_ptr needs that to destroy it.
WebFront::~WebFront() = default;
bool WebFront::Listen(std::string* error) { return impl_->Listen(error); }
std::uint16_t WebFront::Port() const { return impl_->Port(); }
void WebFront::Run(bool (*stop)()) { impl_->Run(stop); }

}  // namespace Tavrin::tools
