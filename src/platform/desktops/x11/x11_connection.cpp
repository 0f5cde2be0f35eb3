#include "platform/desktops/x11/x11_connection.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcbext.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/desktops/x11/x11_cookie.h"
#include "platform/os/text.h"
#include "platform/os/unix_socket.h"

namespace os::x11 {

namespace {

using Clock = std::chrono::steady_clock;

const std::string& Stalled() {
  static const std::string text = "the X server did not answer within " + std::to_string(kWaitBudget.count() / 1000) +
                                  " s: a client holds it grabbed, or it is stopped or too slow";
  return text;
}

const std::string& StalledWrite() {
  static const std::string text = "the X server took no request for " + std::to_string(kOperationLimit.count() / 1000) +
                                  " s: a client holds it grabbed, or it is stopped";
  return text;
}

// libxcb offers no deadline on a write, nor on the connection's setup: it waits in
// poll() until the server reads or answers. A server that a client has grabbed reads
// nobody else; one that is stopped reads nothing. The only way to free the thread is to
// shut the socket down from another, which ends the wait with an error. One thread serves
// every connection, and sleeps while no operation is under way.
class Watchdog {
 public:
  static Watchdog& Get() {
    // Never destroyed: a connection kept in a static may end after any destructor ran.
    static Watchdog* watchdog = new Watchdog;
    return *watchdog;
  }

  // Until Disarm, the socket `fd` is shut down once `when` passes.
  std::uint64_t Arm(int fd, Clock::time_point when) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) {
      std::thread([this] { Run(); }).detach();
      running_ = true;
    }
    const std::uint64_t id = next_++;
    armed_.emplace(id, Entry{fd, when, false});
    wake_.notify_one();
    return id;
  }
  // Whether the socket was shut down.
  bool Disarm(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = armed_.find(id);
    if (it == armed_.end()) return false;
    const bool fired = it->second.fired;
    armed_.erase(it);
    return fired;
  }

 private:
  struct Entry {
    int fd;
    Clock::time_point when;
    bool fired;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (auto& [id, entry] : armed_) {
        if (entry.fired) continue;
        if (entry.when <= now) {
          ::shutdown(entry.fd, SHUT_RDWR);
          entry.fired = true;
        } else {
          next = std::min(next, entry.when);
        }
      }
      if (next == Clock::time_point::max())
        wake_.wait(lock);
      else
        wake_.wait_until(lock, next);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Entry> armed_;
  std::uint64_t next_ = 1;
  bool running_ = false;
};

// What setting a connection up touches of the whole process: descriptor 2 (below) and
// libXau's name of the cookie file, which it keeps in a static buffer. A service sets
// connections up on many threads, one at a time through this.
std::mutex& SetupMutex() {
  static std::mutex mutex;
  return mutex;
}

// libxcb writes the reason a server gives for refusing a connection straight to standard
// error, which is the service's log: a user's X server would put lines of its own making
// there. Meanwhile standard error is a file in memory (a write to it never waits), and the
// reason is read back, quoted, for the caller's error. Standard error is the process's:
// the service's log writes to a descriptor of its own, taken before, so that its lines
// from other threads go on to the journal meanwhile; and setups are one at a time (hold
// SetupMutex), or one would read another's reason.
class SetupReason {
 public:
  SetupReason() {
    file_ = UniqueFd(::memfd_create("x11-setup-reason", MFD_CLOEXEC));
    saved_ = UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    std::fflush(stderr);
    active_ = file_ && saved_ && ::dup2(file_.get(), STDERR_FILENO) == STDERR_FILENO;
  }
  ~SetupReason() { Take(); }
  SetupReason(const SetupReason&) = delete;
  SetupReason& operator=(const SetupReason&) = delete;

  // What was written meanwhile (a server's reason is at most a few hundred bytes),
  // quoted; standard error is itself again.
  std::string Take() {
    if (!active_) return {};
    active_ = false;
    std::fflush(stderr);
    ::dup2(saved_.get(), STDERR_FILENO);
    char text[512];
    const ssize_t n = ::pread(file_.get(), text, sizeof text, 0);
    if (n <= 0) return {};
    std::string_view reason(text, static_cast<std::size_t>(n));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.remove_suffix(1);
    return reason.empty() ? std::string() : QuotedForLog(reason);
  }

 private:
  UniqueFd file_;
  UniqueFd saved_;
  bool active_ = false;
};

// How long libxcb's own setup may take beyond four times what the server took to answer
// ours, which it repeats.
constexpr std::chrono::milliseconds kSetupGrace{250};

std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

// The cookie of this process's own XAUTHORITY (or ~/.Xauthority) for a local display, as
// libxcb would pick it: the file is this process's user's word, not a session's.
std::optional<Cookie> OwnCookie(const std::string& number) {
  const std::string host = HostName();
  if (host.empty()) return std::nullopt;
  const std::lock_guard<std::mutex> lock(SetupMutex());
  char mit[] = "MIT-MAGIC-COOKIE-1";
  char* types[] = {mit};
  const int lengths[] = {static_cast<int>(sizeof mit - 1)};
  Xauth* auth = XauGetBestAuthByAddr(FamilyLocal, static_cast<unsigned short>(host.size()), host.data(),
                                     static_cast<unsigned short>(number.size()), number.data(), 1, types, lengths);
  if (!auth) return std::nullopt;
  Cookie cookie{std::string(auth->name, auth->name_length), std::string(auth->data, auth->data_length)};
  XauDisposeAuth(auth);
  return cookie;
}

std::string SocketPath(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

// A local display's socket, as libxcb on Linux finds it: the abstract name first, then the
// file. The queue of a server that does not accept may stay full: tried until the deadline.
UniqueFd ConnectLocal(int number, Clock::time_point deadline, std::string* error) {
  const std::string path = SocketPath(number);
  std::string ignored;
  UniqueFd fd = ConnectUnixSocket(std::string(1, '\0') + path, deadline, &ignored);
  if (fd) return fd;
  return ConnectUnixSocket(path, deadline, error);
}

// The server's first answer to a connection with `auth`, read by hand on a connection of
// our own: libxcb's setup can only be watched through descriptor 2, which the setups of
// every display share (SetupMutex). A server that does not answer here is given up on
// without ever holding that; one that refuses says why here, quoted.
struct Probe {
  enum { kAccepted, kRefused, kSilent, kBroken } outcome = kBroken;
  std::string reason;  // quoted, for kRefused
  Clock::duration took = Clock::duration::zero();
};

Probe ProbeSetup(int fd, const xcb_auth_info_t& auth, Clock::time_point deadline) {
  Probe probe;
  const Clock::time_point start = Clock::now();
  const auto padded = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  const auto nameLength = static_cast<std::size_t>(std::max(auth.namelen, 0));
  const auto dataLength = static_cast<std::size_t>(std::max(auth.datalen, 0));
  // The setup request, least significant byte first: 'l', the protocol 11.0, the lengths
  // of the authorization's name and data, then both, each padded to four bytes.
  std::string request(12, '\0');
  request[0] = 'l';
  request[2] = 11;
  request[6] = static_cast<char>(nameLength & 0xFF);
  request[7] = static_cast<char>(nameLength >> 8);
  request[8] = static_cast<char>(dataLength & 0xFF);
  request[9] = static_cast<char>(dataLength >> 8);
  request.append(auth.name ? auth.name : "", nameLength).resize(12 + padded(nameLength), '\0');
  request.append(auth.data ? auth.data : "", dataLength).resize(12 + padded(nameLength) + padded(dataLength), '\0');
  const auto read = [&](char* into, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
      std::size_t got = 0;
      const SocketIo io = ReceiveSome(fd, into + at, size - at, &got, deadline);
      if (io != SocketIo::kDone) return io;
      at += got;
    }
    return SocketIo::kDone;
  };
  const auto failed = [&](SocketIo io) {
    probe.outcome = io == SocketIo::kTimedOut ? Probe::kSilent : Probe::kBroken;
    return probe;
  };
  if (const SocketIo io = SendAll(fd, request.data(), request.size(), deadline); io != SocketIo::kDone)
    return failed(io);
  // Status, then (refused) the reason's length, the protocol and the length of what follows
  // in units of four bytes.
  unsigned char head[8];
  if (const SocketIo io = read(reinterpret_cast<char*>(head), sizeof head); io != SocketIo::kDone) return failed(io);
  probe.took = Clock::now() - start;
  if (head[0] == 1) {
    probe.outcome = Probe::kAccepted;
    return probe;
  }
  // A refusal's reason is read up to a bound: the server's words are a user's.
  std::string rest(std::min<std::size_t>(std::size_t{head[6]} | std::size_t{head[7]} << 8, 128) * 4, '\0');
  if (const SocketIo io = read(rest.data(), rest.size()); io != SocketIo::kDone) return failed(io);
  std::string_view reason(rest);
  if (head[0] == 0) reason = reason.substr(0, head[1]);
  while (!reason.empty() && (reason.back() == '\0' || reason.back() == '\n' || reason.back() == ' '))
    reason.remove_suffix(1);
  probe.outcome = Probe::kRefused;
  probe.reason = reason.empty() ? std::string("\"\"") : QuotedForLog(reason);
  return probe;
}

// The display's socket file itself, reached without following a link: any user may put
// a name in /tmp/.X11-unix, and a link there could point root at any socket.
UniqueFd ConnectSocketFile(int number, Clock::time_point deadline, std::string* error) {
  const UniqueFd file = OpenSocketFileNoFollow(SocketPath(number), error);
  return file ? ConnectUnixSocketAt(file.get(), deadline, error) : UniqueFd();
}

// The cookie the X server at the other end of `socket` names on its command line, read
// as its user's file; nothing where it names none (it may admit anyone, or root by name)
// or its file is refused, which *notice then says.
std::optional<Cookie> ServersCookie(int socket, int number, std::string* notice) {
  const std::optional<ucred> peer = PeerCredentials(socket);
  if (!peer) {
    *notice = "the X server's process cannot be told";
    return std::nullopt;
  }
  std::string why;
  const std::optional<ServerAuth> server = ServerAuthOf(peer->pid, peer->uid, number, &why);
  // A server started without a cookie file wants none: nothing to say (why is empty).
  if (!server) {
    *notice = why;
    return std::nullopt;
  }
  const std::optional<std::string> bytes = ReadServersCookieFile(*server, peer->uid, notice);
  if (!bytes) return std::nullopt;
  std::optional<Cookie> cookie = FindCookie(*bytes, std::to_string(number), HostName());
  if (!cookie)
    *notice =
        "the cookie file " + QuotedForLog(server->path) + " holds no cookie for display :" + std::to_string(number);
  return cookie;
}

}  // namespace

std::unique_ptr<Connection> Connection::Open(const std::string& display, const CookieFile& cookieFile,
                                             std::string* error) {
  std::string name = display;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    name = env ? env : "";
  }
  if (name.empty()) {
    *error = "No X display is set (DISPLAY is empty)";
    return nullptr;
  }
  const std::string unreachable = "Cannot reach the X display \"" + name + "\"";
  char* host = nullptr;
  int number = 0;
  int screen = 0;
  if (!xcb_parse_display(name.c_str(), &host, &number, &screen)) {
    *error = unreachable;
    return nullptr;
  }
  // A name with a protocol ("tcp/host:0") or a host is reached over the network.
  const bool local = name.find('/') == std::string::npos && (*host == '\0' || std::strcmp(host, "unix") == 0);
  std::free(host);

  std::string notice;
  std::optional<Cookie> cookie;
  if (cookieFile.servers) {
    // Known once the server is: after the connection is made, below.
    if (!local) {
      *error = unreachable + ": a display found by its socket is a local one";
      return nullptr;
    }
  } else if (!cookieFile.path.empty()) {
    if (const std::optional<std::string> bytes = ReadCookieFile(cookieFile.path, cookieFile.owner, &notice)) {
      cookie = FindCookie(*bytes, std::to_string(number), HostName());
      if (!cookie) notice = "the cookie file holds no cookie for display :" + std::to_string(number);
    }
  } else if (local) {
    cookie = OwnCookie(std::to_string(number));
  }
  // No cookie is an empty one: the server may still admit us by our user (xhost
  // +SI:localuser:root), and libxcb must not look for a file of its own.
  xcb_auth_info_t auth{};
  const auto useCookie = [&] {
    if (!cookie) return;
    auth.namelen = static_cast<int>(cookie->name.size());
    auth.name = cookie->name.data();
    auth.datalen = static_cast<int>(cookie->data.size());
    auth.data = cookie->data.data();
  };
  useCookie();
  const auto fail = [&](const std::string& why) -> std::unique_ptr<Connection> {
    *error = unreachable + (why.empty() ? "" : ": " + why) + (notice.empty() ? "" : " (" + notice + ")");
    return nullptr;
  };

  xcb_connection_t* c = nullptr;
  UniqueFd watch;
  if (local) {
    // Only the setup is waited for here: the budget of every wait, on the wall clock.
    const Clock::time_point deadline = Clock::now() + kWaitBudget;
    std::string why;
    const auto connect = [&] {
      return cookieFile.servers ? ConnectSocketFile(number, deadline, &why) : ConnectLocal(number, deadline, &why);
    };
    watch = connect();
    // A server that never accepts leaves its queue full until the deadline; one that is
    // not there is said as before, without the system's words.
    if (!watch) return fail(Clock::now() >= deadline ? Stalled() : std::string());
    if (cookieFile.servers) {
      cookie = ServersCookie(watch.get(), number, &notice);
      useCookie();
    }
    // Asked first on a connection of our own, so that a server that is stopped or refuses
    // never gets as far as libxcb's setup, which other displays' wait for.
    const UniqueFd probing = connect();
    const Probe probe = probing ? ProbeSetup(probing.get(), auth, deadline) : Probe{};
    if (probe.outcome == Probe::kSilent || (!probing && Clock::now() >= deadline)) return fail(Stalled());
    if (probe.outcome == Probe::kRefused) return fail("it refused the connection: " + probe.reason);
    if (probe.outcome != Probe::kAccepted) return fail({});
    // libxcb gets a descriptor of its own; ours stays open for the watchdog, which must
    // never shut down a number libxcb closed and the process gave to another file.
    const int forXcb = ::fcntl(watch.get(), F_DUPFD_CLOEXEC, 0);
    if (forXcb < 0) return fail(ErrorText(errno));
    std::string refusal;
    std::uint64_t guard = 0;
    {
      const std::lock_guard<std::mutex> lock(SetupMutex());
      // A server that answered at once answers libxcb as fast: one that answered us and
      // not it holds the other displays' setups a moment only.
      const Clock::time_point soon = Clock::now() + std::max<Clock::duration>(kSetupGrace, 4 * probe.took);
      guard = Watchdog::Get().Arm(watch.get(), std::min(deadline, soon));
      SetupReason reason;
      c = xcb_connect_to_fd(forXcb, &auth);
      refusal = reason.Take();
    }
    if (Watchdog::Get().Disarm(guard)) {
      xcb_disconnect(c);
      return fail(Stalled());
    }
    if (xcb_connection_has_error(c) && !refusal.empty()) {
      xcb_disconnect(c);
      return fail("it refused the connection: " + refusal);
    }
  } else {
    // Over the network, libxcb's own connection and its own wait: Selvik serves the local
    // displays of sessions, and Vexlor the display it is started on.
    std::string refusal;
    {
      const std::lock_guard<std::mutex> lock(SetupMutex());
      SetupReason reason;
      c = cookieFile.path.empty() ? xcb_connect(name.c_str(), &screen)
                                  : xcb_connect_to_display_with_auth_info(name.c_str(), &auth, &screen);
      refusal = reason.Take();
    }
    if (c && !xcb_connection_has_error(c)) watch = UniqueFd(::fcntl(xcb_get_file_descriptor(c), F_DUPFD_CLOEXEC, 0));
    if (!refusal.empty() && (!c || xcb_connection_has_error(c))) {
      if (c) xcb_disconnect(c);
      return fail("it refused the connection: " + refusal);
    }
  }
  if (!c || xcb_connection_has_error(c) || !watch) {
    if (c) xcb_disconnect(c);
    return fail({});
  }

  std::unique_ptr<Connection> conn(new Connection(c, name, std::move(watch)));
  conn->cookieNotice_ = notice;
  if (local) conn->server_ = PeerCredentials(xcb_get_file_descriptor(c));
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("it has no screen " + std::to_string(screen));
  conn->root_ = it.data->root;
  conn->resourceMask_ = setup->resource_id_mask;
  {
    const Operation op(*conn);
    conn->InternAtoms();
    conn->QueryResExtension();
    conn->WatchStructure();
  }
  if (conn->broken()) return fail(conn->lostReason());
  return conn;
}

Connection::Connection(xcb_connection_t* c, std::string displayName, UniqueFd watch)
    : c_(c), displayName_(std::move(displayName)), watch_(std::move(watch)) {}

Connection::~Connection() {
  notifier_.reset();
  xcb_disconnect(c_);
}

Connection::Operation::Operation(Connection& conn) : conn_(conn) {
  if (conn_.depth_++ > 0) return;
  conn_.started_ = Clock::now();
  conn_.waited_ = {};
  if (!conn_.lost_) conn_.guard_ = Watchdog::Get().Arm(conn_.watch_.get(), conn_.started_ + kOperationLimit);
}

Connection::Operation::~Operation() {
  if (--conn_.depth_ > 0 || conn_.guard_ == 0) return;
  const bool fired = Watchdog::Get().Disarm(std::exchange(conn_.guard_, 0));
  if (fired) conn_.Lose(StalledWrite());
}

// A connection libxcb found broken: by the watchdog, where the operation ran so long.
std::string Connection::Broke() const {
  return depth_ > 0 && Clock::now() - started_ >= kOperationLimit ? StalledWrite()
                                                                  : "the connection to the X display broke";
}

void Connection::Lose(const std::string& reason) {
  if (lost_) return;
  lost_ = true;
  lostReason_ = reason;
  // The server lets go of us, and libxcb, finding the socket shut, writes nothing more.
  ::shutdown(watch_.get(), SHUT_RDWR);
  // A shut socket reads as ready for ever.
  if (notifier_) notifier_->setEnabled(false);
  if (onLost_) onLost_();
}

bool Connection::Flush() {
  if (broken()) return false;
  const Operation op(*this);
  if (xcb_flush(c_) > 0) return true;
  Lose(Broke());
  return false;
}

void Connection::KeepQueuedEvents() {
  // Left in libxcb's queue they would pile up without bound while a client floods us;
  // past the stash's bound they are dropped, and TakeEvents forgets what they would have
  // made stale.
  while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) {
    if (stash_.size() < kMaxStashedEvents) {
      stash_.emplace_back(e);
    } else {
      std::free(e);
      dropped_ = true;
    }
  }
}

void* Connection::AwaitReply(unsigned int sequence, xcb_generic_error_t** error) {
  if (error) *error = nullptr;
  const Operation op(*this);
  if (!Flush()) return nullptr;
  const int fd = xcb_get_file_descriptor(c_);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* err = nullptr;
    // Reads what the socket holds (without waiting), replies and events alike.
    const int done = xcb_poll_for_reply(c_, sequence, &reply, &err);
    KeepQueuedEvents();
    if (xcb_connection_has_error(c_)) {
      Lose(Broke());
      std::free(reply);
      std::free(err);
      return nullptr;
    }
    if (done) {
      if (error)
        *error = err;
      else
        std::free(err);
      return reply;
    }
    // Only the time spent waiting for the server counts: a large desktop read on a busy
    // machine takes its time on this side.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitBudget - waited_).count();
    if (left <= 0) {
      Lose(Stalled());
      return nullptr;
    }
    pollfd ready{fd, POLLIN, 0};
    const Clock::time_point before = Clock::now();
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    waited_ += Clock::now() - before;
    if (polled < 0 && errno != EINTR) {
      Lose(std::string("the connection to the X display failed: ") + ErrorText(errno));
      return nullptr;
    }
  }
}

void Connection::InternAtoms() {
  const struct {
    const char* name;
    xcb_atom_t* slot;
  } wanted[] = {
      {"WM_STATE", &atoms_.wmState},
      {"_NET_WM_NAME", &atoms_.netWmName},
      {"_NET_WM_PID", &atoms_.netWmPid},
      {"UTF8_STRING", &atoms_.utf8String},
      {"COMPOUND_TEXT", &atoms_.compoundText},
      {"_NET_CLIENT_LIST", &atoms_.netClientList},
      {"_NET_SUPPORTED", &atoms_.netSupported},
      {"_NET_CLOSE_WINDOW", &atoms_.netCloseWindow},
      {"_NET_SUPPORTING_WM_CHECK", &atoms_.netSupportingWmCheck},
      {"WM_PROTOCOLS", &atoms_.wmProtocols},
      {"WM_DELETE_WINDOW", &atoms_.wmDeleteWindow},
  };
  constexpr size_t kCount = sizeof wanted / sizeof wanted[0];
  xcb_intern_atom_cookie_t cookies[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    cookies[i] = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(wanted[i].name)), wanted[i].name);
  }
  for (size_t i = 0; i < kCount; ++i) {
    const Reply<xcb_intern_atom_reply_t> r = Await<xcb_intern_atom_reply_t>(cookies[i]);
    if (r) *wanted[i].slot = r->atom;
  }
}

void Connection::QueryResExtension() {
  // xcb_get_extension_data waits for the server's answer as long as it takes; once a
  // request sent after the query is answered, the query's answer is in, and it need not.
  xcb_prefetch_extension_data(c_, &xcb_res_id);
  if (!Await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_))) return;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_res_id);
  if (!ext || !ext->present) return;
  const Reply<xcb_res_query_version_reply_t> v = Await<xcb_res_query_version_reply_t>(xcb_res_query_version(c_, 1, 2));
  // Client IDs, and with them the local process, came with version 1.2.
  hasRes_ = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
}

void Connection::WatchStructure() {
  // The root's properties too: the window manager's client list changes when it takes a
  // window into a frame, which is when the frame's client becomes known.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
  Flush();
  // Between snapshots the events are read as they come, so they never pile up.
  if (QCoreApplication::instance()) {
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { TakeEvents(); });
  }
}

void Connection::BeginChanges() {
  collecting_ = true;
  lostTrack_ = false;
  destroyed_.clear();
  changed_.clear();
}

void Connection::EndChanges() {
  collecting_ = false;
  lostTrack_ = false;
  destroyed_.clear();
  changed_.clear();
}

void Connection::Track(std::unordered_set<xcb_window_t>& set, xcb_window_t w) {
  if (set.size() < kMaxWindows)
    set.insert(w);
  else
    lostTrack_ = true;
}

bool Connection::Take(const xcb_generic_event_t* e) {
  switch (e->response_type & 0x7F) {
    case XCB_CREATE_NOTIFY:
      // A new window holds no client that a snapshot placed: nothing is stale yet.
      return true;
    case XCB_REPARENT_NOTIFY: {
      const auto* r = reinterpret_cast<const xcb_reparent_notify_event_t*>(e);
      frames_.erase(r->window);
      return true;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
      frames_.erase(d->window);
      known_.erase(d->window);
      if (collecting_) Track(destroyed_, d->window);
      if (onDestroy_) onDestroy_(d->window);
      return true;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
      if (p->window == root_) return p->atom == atoms_.netClientList;
      if (p->atom == atoms_.netWmName || p->atom == XCB_ATOM_WM_NAME || p->atom == XCB_ATOM_WM_CLASS) {
        known_.erase(p->window);
        if (collecting_) Track(changed_, p->window);
        return true;
      }
      // The window manager took the window on: the frame around it now has a client.
      return p->atom == atoms_.wmState;
    }
    default:
      return false;
  }
}

void Connection::TakeEvents() {
  bool any = false;
  // The events kept while replies were awaited came first.
  std::vector<Reply<xcb_generic_event_t>> kept;
  kept.swap(stash_);
  for (const auto& e : kept) any = Take(e.get()) || any;
  if (std::exchange(dropped_, false)) {
    // What the dropped events said is unknown: nothing learnt so far can be trusted.
    Forget();
    if (collecting_) lostTrack_ = true;
    any = true;
  }
  // xcb_poll_for_event also returns what libxcb queued while it waited for replies; a
  // socket notifier would not fire for those, since they were read off the socket already.
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    any = Take(e) || any;
    std::free(e);
  }
  // A server that went away: said once, and its socket no longer watched.
  if (xcb_connection_has_error(c_)) Lose("the connection to the X display broke");
  if (any && onChange_) onChange_();
}

}  // namespace os::x11
