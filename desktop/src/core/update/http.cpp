// libcurl wrapper. One easy handle per request: a request is one or two per cycle, so
// connection reuse is not worth shared state between threads.
#include "http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace dayfold::update {
namespace {

// Shared between http_get and write_body through CURLOPT_WRITEDATA. `too_large` records that the
// size limit, and not another write failure, ended the transfer.
struct Sink {
  std::vector<std::uint8_t>* body;
  std::size_t max_bytes;
  const BodyObserver* observer;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // The limit is checked before appending, so the body never exceeds max_bytes. Example: with a
  // limit of 100 and 90 bytes stored, a 20-byte piece ends the transfer.
  if (sink->body->size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // makes curl end the transfer with CURLE_WRITE_ERROR
  }
  auto* piece = reinterpret_cast<const std::uint8_t*>(data);
  sink->body->insert(sink->body->end(), piece, piece + n);
  // The observer sees a piece only after it has been stored, and an empty std::function is
  // skipped.
  if (*sink->observer) (*sink->observer)({piece, n});
  return n;
}

bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  // curl_global_init runs at most once per process, even across threads. A failure is remembered,
  // so every later call reports it.
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

bool is_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "https://";
}

}  // namespace

Result<HttpAnswer> http_get(const std::string& url, const std::string& accept,
                            const HttpOptions& options, const BodyObserver& observer) {
  if (!is_https(url)) return Error{"only https addresses are used: " + url};
  if (!curl_ready()) return Error{"the HTTP library could not start"};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error{"the HTTP library could not start"};
  std::string accept_header = "Accept: " + accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept_header.c_str()), curl_slist_free_all);

  HttpAnswer answer;
  Sink sink{&answer.body, options.max_bytes, &observer};
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Both the first request and every redirect are limited to https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca_file = options.ca_file;
  // An explicit ca_file wins; SSL_CERT_FILE is used only when ca_file is empty and the variable is
  // set and non-empty.
  if (const char* env = std::getenv("SSL_CERT_FILE"); ca_file.empty() && env && *env) ca_file = env;
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // take whatever the server compresses with
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  // This refuses early when the server announces a larger size. write_body catches bodies whose
  // size is not announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  // Keeps curl from using signals for time-outs, which lets the call run off the main thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  CURLcode rc = curl_easy_perform(h);
  // Checked before `rc`, because a limit abort from write_body shows up as CURLE_WRITE_ERROR.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error{"the answer from " + url + " is larger than " + std::to_string(options.max_bytes) +
                 " bytes"};
  }
  if (rc != CURLE_OK) {
    // The error buffer holds curl's more specific message when it filled it.
    std::string why = error_text[0] ? error_text : curl_easy_strerror(rc);
    return Error{"no answer from " + url + ": " + why};
  }
  // The status is read only after a completed transfer, and any status is returned to the caller.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace dayfold::update
