/*
 * Performs HTTP requests through libcurl in two shapes: a buffered one that returns the whole
 * response, and a streamed one that hands the head and then the body chunks to callbacks while the
 * transfer runs. Both check the URL and headers, reset the session's handle, set the shared
 * options and block until curl is done. The curl callbacks can only tell curl to stop, so they
 * leave the real reason in a state object on the caller's stack, which is read before curl's own
 * result code. Redirects are followed by the streamed form alone, one hop at a time in its own
 * loop.
 */
#include "utils/http_client.h"

#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>

namespace voruduv_studio::utils::http {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Runs curl's process-wide setup once, however many threads arrive together. Each public entry
// that touches curl calls it, so callers need no setup step of their own.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by perform and write_body: where the body goes, how large it may grow, and whether that
// bound stopped the transfer.
struct Sink {
  std::string* body;
  size_t limit;
  bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Tested before appending, so the body stays within the limit. With a limit of 10 and 8 bytes
  // held, a chunk of 2 is taken, while a chunk of 3 is refused whole.
  if (sink->body->size() + n > sink->limit) {
    sink->overflow = true;
    // Returning less than was offered makes curl end with CURLE_WRITE_ERROR; the flag tells
    // perform that the size was the cause.
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// Keeps the header lines of the last response: a status line starts a new response (after an
// interim "100 Continue"), so the lines before it are dropped.
size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return n;
  }
  size_t colon = line.find(':');
  // Covers the blank line that ends the head as well. The full count is still returned, because
  // any other number would abort the transfer.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated names are kept in arrival order; Response::header returns the first.
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// A nonzero return makes curl end with CURLE_ABORTED_BY_CALLBACK, which perform reports as
// "cancelled".
int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

bool has_control(const std::string& text) {
  // The unsigned type matters: as signed char, bytes above 0x7F would be negative and count as
  // control characters, so UTF-8 text would be refused. A tab is refused too.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The leading false marks a failure that is not a timeout.
std::unexpected<Failure> request_failure(std::string root) {
  return std::unexpected(Failure{false, Error(ErrorKind::kUnavailable, std::move(root))});
}

// The header list a request sends: the caller's headers, checked, and an empty "Expect:" that
// keeps curl from waiting for "100 Continue" before a body.
Result<std::unique_ptr<curl_slist, SlistDeleter>> header_list(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    // A null result means out of memory and leaves the old list intact, so the list is still owned
    // and freed by `list`.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      // On success curl returns the head of the same list. Without the release above, reset would
      // free the nodes it is about to own.
      list.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : headers) {
    // A control character would let a value start a header line of its own.
    if (name.empty() || has_control(name) || has_control(value)) {
      return fail(ErrorKind::kUnavailable,
                  fmt::format("header '{}' holds a control character", name));
    }
    if (!add(name + ": " + value)) return fail(ErrorKind::kUnavailable, "out of memory");
  }
  if (!add("Expect:")) return fail(ErrorKind::kUnavailable, "out of memory");
  return list;
}

// The address check of a redirected hop, and why it refused.
struct SocketGate {
  // Null on the first hop of a stream, whose URL came from the caller; set on the hops after it.
  const AddressCheck* check = nullptr;
  // Filled by open_socket and read by stream_get after the transfer, since curl itself reports
  // just a failed connection.
  std::optional<Error> refused;
};

// The connection's socket, opened close-on-exec, which the library itself does not ask for. The
// address is the resolved one the library is about to connect to, so checking it here leaves no
// gap between the check and the connection.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* gate = static_cast<SocketGate*>(user);
  // Buffered requests pass no gate at all, so the pointer, the check and the function inside it
  // are tested in turn.
  if (gate != nullptr && gate->check != nullptr && *gate->check) {
    if (auto allowed = (*gate->check)(address->addr); !allowed) {
      // Curl may try several addresses of one host; the first refusal is the one reported.
      if (!gate->refused) gate->refused = std::move(allowed.error());
      return CURL_SOCKET_BAD;
    }
  }
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The options every request shares: the URL, http and https only, no redirect followed by the
// library, no proxy for loopback, no signals.
void set_common(CURL* h, const std::string& url, curl_slist* headers, char* error_buffer,
                SocketGate* gate = nullptr) {
  // Curl copies the URL string, but it keeps bare pointers to the header list, the error buffer
  // and the gate, so those three must outlive the transfer.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, gate);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects come back as ordinary 3xx responses, which lets the callers here refuse them or
  // check the next address first.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Keeps curl from using signals for its timeouts, which would disturb other threads of the
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
}

// Folds the case of `line` alone, so `name` must be given in lower case.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != name[i]) return false;
  }
  return true;
}

// Line ends are cut from the back only, because header lines arrive from curl with their CR LF
// still attached.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Follows one streamed transfer: the heads of every response (interim ones included), the final
// head handed over once, then the chunks; a redirect's head stops the transfer.
struct StreamState {
  const std::function<Status(const Head&)>* on_head;
  const std::function<Status(std::span<const char>)>* on_chunk;
  const std::stop_token* stop;
  Head current;
  // The phrase from the server's status line, used when the status has no standard one.
  std::string server_reason;
  std::string location;
  // Keeps on_head to one call per transfer and later tells the caller whether the head had gone
  // out before a failure.
  bool head_delivered = false;
  bool redirected = false;
  // What on_head or on_chunk returned when it failed; the curl callback can answer with nothing
  // but a short count.
  std::optional<Error> callback_error;

  bool deliver_head() {
    // Set before the call, so a head that on_head refuses still counts as handed over.
    head_delivered = true;
    std::string_view standard = standard_reason(current.status);
    current.reason = standard.empty() ? server_reason : std::string(standard);
    auto taken = (*on_head)(current);
    if (!taken) {
      callback_error = std::move(taken.error());
      return false;
    }
    return true;
  }
};

size_t stream_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new response, so fields of an interim one do not leak into the
    // final head.
    state->current = Head{};
    state->server_reason.clear();
    state->location.clear();
    // For "HTTP/1.1 404 Not Found" this leaves "404 Not Found": from_chars reads 404 and stops,
    // and the trimmed remainder is the reason. A line without a space leaves an empty rest and no
    // status.
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos
                                            ? line.size()
                                            : line.find(' ') + 1);
    long code = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    if (ec == std::errc()) state->current.status = code;
    state->server_reason = std::string(trim(std::string_view(end, rest.data() + rest.size() - end)));
    return n;
  }
  if (iequals_prefix(line, "content-length:")) {
    std::string_view value = trim(line.substr(15));
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The number must fill the whole value: "12, 12" stops at the comma and leaves the length as
    // it was.
    if (ec == std::errc() && end == value.data() + value.size()) state->current.content_length = length;
  } else if (iequals_prefix(line, "content-range:")) {
    state->current.content_range = std::string(trim(line.substr(14)));
  } else if (iequals_prefix(line, "transfer-encoding:")) {
    std::string coding(trim(line.substr(18)));
    // Lower-cased so that "Chunked" matches, and searched rather than compared so that "gzip,
    // chunked" does too.
    std::ranges::transform(coding, coding.begin(), [](unsigned char c) { return std::tolower(c); });
    state->current.chunked = coding.find("chunked") != std::string::npos;
  } else if (iequals_prefix(line, "location:")) {
    state->location = std::string(trim(line.substr(9)));
  } else if (trim(line).empty()) {
    // A blank line closes a header block, so status and fields are complete at this point. An
    // interim 1xx block passes through without reaching on_head.
    const long status = state->current.status;
    const bool interim = status >= 100 && status < 200;
    // A redirect's head and body are nobody's: the transfer stops here and the caller decides.
    if (status >= 300 && status < 400) {
      // Returning 0 aborts the transfer with a write error; this flag is how stream_get knows the
      // stop was intended.
      state->redirected = true;
      return 0;
    }
    if (!interim && !state->head_delivered && !state->deliver_head()) return 0;
  }
  return n;
}

size_t stream_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  const size_t n = size * count;
  // Body bytes that come before a blank header line was seen still get their head delivered first.
  if (!state->head_delivered && !state->deliver_head()) return 0;
  // The span points into curl's buffer and is valid during this call alone; on_chunk must copy
  // what it wants to keep.
  auto written = (*state->on_chunk)(std::span<const char>(data, n));
  if (!written) {
    state->callback_error = std::move(written.error());
    return 0;
  }
  return n;
}

// Gives "refused redirect 302 to /new", or just "refused redirect 302" when the location is
// missing or empty.
std::string refused_redirect(long status, const std::optional<std::string>& location) {
  if (!location || location->empty()) return fmt::format("refused redirect {}", status);
  return fmt::format("refused redirect {} to {}", status, *location);
}

int stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<StreamState*>(user);
  // Curl calls this between pieces of work and also while nothing arrives, so a stop is noticed on
  // a stalled transfer as well.
  return state->stop->stop_requested() ? 1 : 0;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Equal sizes are required first, since std::equal is given no end for `name`. The casts
    // matter because tolower is undefined for negative char values.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// Accepts an absolute http or https URL with a host. Both request forms call it before touching
// the handle, and stream_get repeats it for every hop, so a redirect cannot switch to another
// scheme.
Status check_url(const std::string& url) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return fail(ErrorKind::kInternal, "out of memory");
  // No CURLU_GUESS_SCHEME: "localhost:1234" must not become a URL of some scheme.
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return fail(ErrorKind::kInvalid,
                fmt::format("invalid URL '{}': {}", url, curl_url_strerror(rc)));
  }
  char* raw_scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) {
    return fail(ErrorKind::kInvalid, fmt::format("invalid URL '{}': no scheme", url));
  }
  // Curl allocated the string, so curl_free must release it on every path from here.
  std::unique_ptr<char, CurlStringDeleter> scheme(raw_scheme);
  std::string s = scheme.get();
  if (s != "http" && s != "https") {
    return fail(ErrorKind::kInvalid,
                fmt::format("invalid URL '{}': scheme '{}' is not http or https", url, s));
  }
  char* raw_host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) {
    return fail(ErrorKind::kInvalid, fmt::format("invalid URL '{}': no host", url));
  }
  // Only the presence of a host matters, so its text is dropped at once.
  curl_free(raw_host);
  return {};
}

Session::Session() {
  global_init();
  // May be null when curl cannot create a handle; the request functions test for that after
  // fresh_handle.
  handle_ = curl_easy_init();
}

Session::~Session() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

void* Session::fresh_handle() {
  // The reset clears every option, so nothing set for one request reaches the next, yet it keeps
  // open connections and the DNS cache, which is the gain of reusing a session. As a curl handle
  // is not for concurrent use, one session serves one request at a time.
  if (handle_ != nullptr) curl_easy_reset(static_cast<CURL*>(handle_));
  return handle_;
}

// A single request with a session of its own; its connection closes on return.
std::expected<Response, Failure> perform(const Request& request) {
  Session session;
  return perform(session, request);
}

// Collects the whole response in memory. Statuses such as 404 or 500 come back as a Response for
// the caller to judge; failures are a bad URL or header, a transport error, a timeout, a stop, an
// oversized body or a redirect.
std::expected<Response, Failure> perform(Session& session, const Request& request) {
  global_init();
  if (auto ok = check_url(request.url); !ok) {
    return std::unexpected(Failure{false, std::move(ok.error())});
  }
  auto headers = header_list(request.headers);
  if (!headers) return std::unexpected(Failure{false, std::move(headers.error())});

  auto* h = static_cast<CURL*>(session.fresh_handle());
  if (h == nullptr) return request_failure("creating HTTP handle");
  Response response;
  // Points into `response`, so both must stay in place until the transfer ends.
  Sink sink{&response.body, request.max_response_bytes};
  char error_buffer[CURL_ERROR_SIZE] = {0};

  set_common(h, request.url, headers->get(), error_buffer);
  // Bounds the whole transfer, body included; curl takes 0 as no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Ends the transfer when the speed stays below the limit for the given time. Both values are
  // needed, so the pair is set together or left at curl's default of off.
  if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  // Curl leaves the progress callback uncalled unless NOPROGRESS is 0. A token that can never be
  // stopped saves those calls.
  if (request.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.stop);
  }
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Curl reads the body from the request without copying it. The explicit size lets it contain
    // zero bytes and makes an empty POST send a length of 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    // Replaces just the method word. When a body follows, POSTFIELDS makes curl send it the way it
    // sends a POST, under this word. GET needs no option, being the default after the reset.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(h);
  // The buffer lives on this stack while the session's handle may live on, so the pointer is taken
  // back before any return.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // Curl uses this one code for the total timeout and for the low-speed limit.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return std::unexpected(Failure{true, Error(ErrorKind::kUnavailable, "timed out")});
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return request_failure("cancelled");
  // Tested before the general case, so the caller sees the limit instead of curl's plain write
  // error.
  if (rc == CURLE_WRITE_ERROR && sink.overflow) {
    return request_failure(fmt::format("response body larger than {} bytes",
                                       request.max_response_bytes));
  }
  if (rc != CURLE_OK) {
    // The buffer usually holds more detail than the fixed text for the code, but curl may leave it
    // empty.
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return request_failure(detail);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The library follows no redirect, so a 3xx ends as a successful transfer and is turned into a
  // failure here.
  if (response.status >= 300 && response.status < 400) {
    return request_failure(refused_redirect(response.status, response.header("Location")));
  }
  return response;
}

// A single stream with a session of its own, kept across the redirects of this one call.
std::expected<void, StreamFailure> stream_get(
    const StreamRequest& request, const std::function<Status(const Head&)>& on_head,
    const std::function<Status(std::span<const char>)>& on_chunk) {
  Session session;
  return stream_get(session, request, on_head, on_chunk);
}

// Runs one transfer per hop until a response that is no redirect arrives. Then on_head is called
// once, followed by on_chunk for the body pieces, on the calling thread. An error from either
// callback ends the transfer and is returned as it is.
std::expected<void, StreamFailure> stream_get(
    Session& session, const StreamRequest& request,
    const std::function<Status(const Head&)>& on_head,
    const std::function<Status(std::span<const char>)>& on_chunk) {
  global_init();
  constexpr int kMaxRedirects = 10;
  auto before_head = [](Error error) {
    // The first flag says whether the head was handed over, the second whether a callback caused
    // the failure; both are false here.
    return std::unexpected(StreamFailure{false, false, std::move(error)});
  };
  auto headers = header_list(request.headers);
  if (!headers) return before_head(std::move(headers.error()));
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    if (auto ok = check_url(url); !ok) return before_head(std::move(ok.error()));
    auto* h = static_cast<CURL*>(session.fresh_handle());
    if (h == nullptr) return before_head(Error(ErrorKind::kUnavailable, "creating HTTP handle"));
    char error_buffer[CURL_ERROR_SIZE] = {0};
    // Made anew for every hop, so the status, location and flags of a redirect do not carry over
    // to its target.
    StreamState state{&on_head, &on_chunk, &request.stop, {}, {}, {}, false, false, std::nullopt};
    SocketGate gate;
    if (hop > 0) gate.check = &request.redirect_check;

    set_common(h, url, headers->get(), error_buffer, &gate);
    // A redirected hop never rides a connection opened before its address was checked.
    if (hop > 0) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // Hides a proxy's answer to CONNECT from stream_header, which would otherwise take its 200 for
    // the final head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A long download may run as long as data keeps coming, so progress is what is bounded; a
    // total limit applies when the request has a deadline.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, stream_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stream_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (request.deadline) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline->count()));
    }

    CURLcode rc = curl_easy_perform(h);
    // The buffer and the gate live on this stack; the kept handle must not point at them.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
    // Read before `rc`, which would tell of a failed connection but not why the address was
    // refused.
    if (gate.refused) {
      return before_head(Error(ErrorKind::kUnavailable,
                               fmt::format("refused redirect to {}: {}", url,
                                           gate.refused->message())));
    }
    // Comes before the test of `rc`, because the intended stop shows up there as a write error.
    if (state.redirected) {
      const std::string refusal = refused_redirect(
          state.current.status,
          state.location.empty() ? std::nullopt : std::optional<std::string>(state.location));
      // Without a check function no redirect is followed, and without a location there is nowhere
      // to go.
      if (!request.redirect_check || state.location.empty()) {
        return before_head(Error(ErrorKind::kUnavailable, refusal));
      }
      // Hops count from 0, so hops 0 to 9 may redirect and an eleventh redirect, at hop 10, fails.
      if (hop >= kMaxRedirects) {
        return before_head(Error(ErrorKind::kUnavailable,
                                 fmt::format("more than {} redirects", kMaxRedirects)));
      }
      // Resolved against the URL of this hop, not the first one, as a relative location refers to
      // the page that sent it.
      auto next = resolve_location(url, state.location);
      if (!next) return before_head(std::move(next.error()));
      url = std::move(*next);
      continue;
    }
    // A failed callback also ends curl with a write error, so its own error is preferred here.
    if (state.callback_error) {
      return std::unexpected(
          StreamFailure{state.head_delivered, true, std::move(*state.callback_error)});
    }
    if (rc == CURLE_OK) {
      // A transfer can succeed without either callback having delivered the head; the status then
      // comes from curl, so on_head still runs before success is returned.
      if (!state.head_delivered) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &state.current.status);
        if (!state.deliver_head()) {
          return std::unexpected(StreamFailure{true, true, std::move(*state.callback_error)});
        }
      }
      return {};
    }
    std::string detail;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      detail = fmt::format("stalled: below {} byte/s for {} s", request.low_speed_bytes,
                           request.low_speed_time.count());
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      detail = "cancelled";
    } else {
      detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    }
    // The first flag lets the caller tell a failure before the head, when nothing was passed on,
    // from one in the middle of the body.
    return std::unexpected(StreamFailure{state.head_delivered, false,
                                         Error(ErrorKind::kUnavailable, std::move(detail))});
  }
}

Result<std::string> resolve_location(const std::string& base, const std::string& location) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return fail(ErrorKind::kInternal, "out of memory");
  // Setting a URL on a handle that already holds one resolves it against that one: for a base path
  // of /a/b, "c" gives /a/c and "/c" gives /c. An absolute location replaces the base entirely.
  if (curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return fail(ErrorKind::kInvalid, fmt::format("redirect to an invalid URL '{}'", location));
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) {
    return fail(ErrorKind::kInvalid, fmt::format("redirect to an invalid URL '{}'", location));
  }
  // Takes over curl's string, which is freed after the copy below is made.
  std::unique_ptr<char, CurlStringDeleter> text(raw);
  return std::string(text.get());
}

// Gives an empty view for a status not listed, such as 299; deliver_head then falls back to the
// server's own phrase. The views refer to string literals, so they stay valid for the life of the
// program.
std::string_view standard_reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace voruduv_studio::utils::http
