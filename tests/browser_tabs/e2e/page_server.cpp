/*
 * Answers a browser's HTTP requests on loopback with blocking calls and, as a client, drives the
 * browser through its DevTools port. The constructor binds and listens before it starts the accept
 * thread, which gives each connection a thread of its own. There a request passes through serve
 * and answer, which hands reports to keep and looks media up with file. Reports and cached media
 * sit in maps under one mutex, which state() and reports() take from the caller's thread. The
 * DevTools functions share no state with the server.
 */
#include "e2e/page_server.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>  // before Asio: its awaitable.hpp needs std::exchange
#include <vector>

namespace tunewell::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the first match and decodes no escapes: "/tab.html?name=A&x=1" with key "name" gives "A".
// A missing key and an empty value both give "".
std::string query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  std::istringstream parts(query);
  std::string part;
  while (std::getline(parts, part, '&')) {
    if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
  }
  return "";
}

// Names become file names in the media and state folders, so a slash is refused and with it a path
// into another folder. ".." passes the loop, since dots are allowed, and is stopped by the check
// of the first character.
bool plain_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // isalnum is undefined for negative values, which a plain char may hold for bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      return false;
  }
  return name[0] != '.';
}

}  // namespace

struct PageServer::Impl {
  fs::path media;
  std::optional<fs::path> state_dir;
  // Read once while the object is built and not changed later, so connection threads use it
  // without the mutex.
  std::string page = slurp(TW_TEST_PAGE);
  // No one runs this context, since every socket call here blocks. It is declared before the
  // acceptor and the connections so that it outlives their sockets.
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::string, std::string> latest;  // guarded by mutex
  std::map<std::string, std::size_t> counts;  // guarded by mutex
  std::map<std::string, std::string> files;   // guarded by mutex: media cache
  // Accept thread only until the destructor joins it.
  std::vector<std::pair<std::shared_ptr<tcp::socket>, std::thread>> connections;

  // A body that is not JSON is dropped and not counted; state() relies on this when it parses the
  // stored text again.
  void keep(const std::string& name, std::string body) {
    if (!tw::json::parse(body)) return;
    std::lock_guard lock(mutex);
    if (state_dir) {
      // Written under another name and then renamed, so that a reader of <name>.json finds a whole
      // report, the old or the new one. The temporary stream closes at the end of its statement,
      // before the rename.
      fs::path part = *state_dir / (name + ".json.part");
      std::ofstream(part, std::ios::binary) << body;
      fs::rename(part, *state_dir / (name + ".json"));
    }
    latest[name] = std::move(body);
    ++counts[name];
  }

  // The lock is held over the disk read, so two requests for one file read it once. A file that is
  // missing is not remembered and may appear later; one that was read is served from memory from
  // then on.
  std::optional<std::string> file(const std::string& name) {
    std::lock_guard lock(mutex);
    if (auto it = files.find(name); it != files.end()) return it->second;
    fs::path path = media / name;
    if (!fs::is_regular_file(path)) return std::nullopt;
    return files[name] = slurp(path);
  }

  // What matches no route falls through to the media step. A GET of /report, or /tab.html with a
  // bad name, leaves the file name empty there, which plain_name refuses, and so ends in a 404.
  http::response<http::string_body> answer(const http::request<http::string_body>& request) {
    std::string target(request.target());
    std::string path = target.substr(0, target.find('?'));
    auto reply = [&](http::status status, std::string body, const char* type) {
      http::response<http::string_body> response{status, request.version()};
      response.set(http::field::content_type, type);
      response.set(http::field::cache_control, "no-store");
      response.keep_alive(request.keep_alive());
      response.body() = std::move(body);
      // Derives Content-Length from the body, so it has to follow the assignment above. The range
      // headers added by the callers do not change the length.
      response.prepare_payload();
      return response;
    };
    std::string name = query_value(target, "name");
    if (path == "/tab.html" && plain_name(name)) return reply(http::status::ok, page, "text/html");
    if (path == "/report" && plain_name(name) && request.method() == http::verb::post) {
      keep(name, request.body());
      return reply(http::status::no_content, "", "text/plain");
    }
    std::string file_name = path.starts_with("/media/") ? path.substr(7) : "";
    auto data = plain_name(file_name) ? file(file_name) : std::nullopt;
    if (!data) return reply(http::status::not_found, "not found", "text/plain");
    const char* type = file_name.ends_with(".wav") ? "audio/wav" : "image/png";
    // Byte ranges "bytes=N-" and "bytes=N-M", which the media element
    // uses to seek.
    std::string range(request[http::field::range]);
    // Both ends are inclusive, as in the header. Of 1000 bytes, "bytes=200-" gives 200 to 999,
    // which is 800 bytes, and "bytes=900-5000" is cut to 900 to 999. A start of 1000 lies past the
    // end and gets a 416. The size test keeps an empty file from wrapping around at size minus
    // one.
    std::size_t from = 0, to = data->size() ? data->size() - 1 : 0;
    if (range.starts_with("bytes=")) {
      std::string spec = range.substr(6);
      auto dash = spec.find('-');
      from = std::stoull(spec.substr(0, dash));
      if (dash + 1 < spec.size())
        to = std::min<std::size_t>(std::stoull(spec.substr(dash + 1)), to);
      if (from > to) return reply(http::status::range_not_satisfiable, "", "text/plain");
      auto response = reply(http::status::partial_content, data->substr(from, to - from + 1), type);
      response.set(http::field::content_range, "bytes " + std::to_string(from) + "-" +
                                                   std::to_string(to) + "/" +
                                                   std::to_string(data->size()));
      response.set(http::field::accept_ranges, "bytes");
      return response;
    }
    auto response = reply(http::status::ok, std::move(*data), type);
    // Tells the client on a full answer that it may ask for parts later.
    response.set(http::field::accept_ranges, "bytes");
    return response;
  }

  void serve(tcp::socket& socket) {
    // Lives across requests: a read may take in bytes of the next request, which the next round
    // then finds here.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each round needs a new one. A body over 1 MiB makes the
      // read fail, which ends the connection.
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      beast::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      auto request = parser.release();
      auto response = answer(request);
      http::write(socket, response, ec);
      if (ec || !response.keep_alive()) return;
    }
  }

  // Ends at the first accept error, which is also how the destructor stops it. The socket is
  // shared between the connection's thread, which reads from it, and the list, through which the
  // destructor shuts it down.
  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      auto socket = std::make_shared<tcp::socket>(io);
      acceptor.accept(*socket, ec);
      if (ec) return;
      connections.emplace_back(socket, std::thread([this, socket] { serve(*socket); }));
    }
  }
};

// The calls without an error code throw, so a port already taken fails here, before there is a
// thread to join. The thread starts last: the folders are set before a request can be answered,
// and clients can connect as soon as the constructor returns.
PageServer::PageServer(fs::path media, std::optional<fs::path> state_dir, uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->media = std::move(media);
  impl_->state_dir = std::move(state_dir);
  tcp::endpoint at(net::ip::address_v4::loopback(), port);
  impl_->acceptor.open(at.protocol());
  // Lets a fixed port be bound again while connections of an earlier run still linger in
  // TIME_WAIT.
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->thread = std::thread([this] { impl_->accept_loop(); });
}

// Shutting the listening socket down wakes the thread blocked in accept. That thread is joined
// first, so the list of connections no longer grows while it is walked. Each connection is then
// shut down before its join, since its thread may be blocked in a read.
PageServer::~PageServer() {
  beast::error_code ec;
  impl_->acceptor.cancel(ec);
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor.close(ec);
  impl_->thread.join();
  for (auto& [socket, thread] : impl_->connections) {
    ::shutdown(socket->native_handle(), SHUT_RDWR);
    thread.join();
  }
}

namespace {

// The body of a DevTools endpoint's answer 200 to `verb` `target`.
std::optional<std::string> devtools_request(uint16_t devtools_port, http::verb verb,
                                            const std::string& target) {
  net::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect({net::ip::address_v4::loopback(), devtools_port}, ec);
  if (ec) return std::nullopt;
  http::request<http::empty_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1");
  http::write(socket, request, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  if (ec || response.result() != http::status::ok) return std::nullopt;
  return std::move(response.body());
}

}  // namespace

// Success rests on the status alone; the description of the new tab in the body is dropped.
bool open_tab(uint16_t devtools_port, const std::string& url) {
  return devtools_request(devtools_port, http::verb::put, "/json/new?" + url).has_value();
}

bool restart_extension(uint16_t devtools_port) {
  // The extensions page may manage extensions; open one when none is.
  auto ws_path = [&]() -> std::string {
    auto list = devtools_request(devtools_port, http::verb::get, "/json/list");
    if (!list) return "";
    auto targets = tw::json::parse(*list);
    if (!targets || !targets->is_array()) return "";
    for (const tw::json::Value& t : targets->as_array()) {
      const tw::json::Value* url = t.find("url");
      const tw::json::Value* ws = t.find("webSocketDebuggerUrl");
      if (!url || !ws || !url->is_string() ||
          !url->as_string().starts_with("chrome://extensions")) {
        continue;
      }
      const std::string& address = ws->as_string();
      auto slash = address.find('/', address.find("//") + 2);
      if (slash != std::string::npos) return address.substr(slash);
    }
    return "";
  };
  std::string path = ws_path();
  if (path.empty()) {
    if (!open_tab(devtools_port, "chrome://extensions")) return false;
    // The new tab may take a while to be listed: asks up to 50 times, 100 ms apart, so about 5 s.
    for (int i = 0; i < 50 && path.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      path = ws_path();
    }
  }
  if (path.empty()) return false;

  net::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect({net::ip::address_v4::loopback(), devtools_port}, ec);
  if (ec) return false;
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  ws.handshake("127.0.0.1", path, ec);
  if (ec) return false;
  // Reload as the page's button does. An extension loaded from the command
  // line comes back disabled from a reload: it is turned on again.
  const std::string script =
      "(async () => {"
      "  const all = await chrome.management.getAll();"
      "  const id = all.find((e) => e.name === 'Orvane Media Controller').id;"
      "  await chrome.developerPrivate.reload(id, {failQuietly: true});"
      "  for (let i = 0; i < 50; ++i) {"
      "    const e = await chrome.management.get(id).catch(() => null);"
      "    if (e && !e.enabled) { await chrome.management.setEnabled(id, true); break; }"
      "    if (e && e.enabled && i > 5) break;"
      "    await new Promise((r) => setTimeout(r, 100));"
      "  }"
      "  return 'restarted';"
      "})()";
  tw::json::Value params = tw::json::Value::object();
  params.set("expression", script);
  // The script is an async function. Without this the browser would answer at once with a pending
  // promise instead of the final string.
  params.set("awaitPromise", true);
  params.set("returnByValue", true);
  tw::json::Value call = tw::json::Value::object();
  call.set("id", 1);
  call.set("method", "Runtime.evaluate");
  call.set("params", std::move(params));
  ws.write(net::buffer(tw::json::write(call)), ec);
  if (ec) return false;
  // Events may come first; the answer carries the id.
  for (int i = 0; i < 100; ++i) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) return false;
    auto answer = tw::json::parse(beast::buffers_to_string(buffer.data()));
    if (!answer || !answer->find("id")) continue;
    // Looks for the returned string with its JSON quotes. A script that threw, for instance
    // because no extension has that name, returns no such string and gives false.
    return beast::buffers_to_string(buffer.data()).find("\"restarted\"") != std::string::npos;
  }
  return false;
}

// Asks the socket itself, so a server made with port 0 reports the port the system chose.
uint16_t PageServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string PageServer::page_url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/tab.html?name=" + name;
}

std::optional<tw::json::Value> PageServer::state(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->latest.find(name);
  if (it == impl_->latest.end()) return std::nullopt;
  // Dereferenced unchecked because keep() stores just text that parses.
  return *tw::json::parse(it->second);
}

std::size_t PageServer::reports(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(name);
  return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace tunewell::testing
