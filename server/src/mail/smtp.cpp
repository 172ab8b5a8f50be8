// SMTP delivery over libcurl, one connection per message (codes are rare).
#include "mail/smtp.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace dayfold {
namespace {

// The whole message and how many of its bytes libcurl has already taken; libcurl pulls the message
// from here while it uploads.
struct Upload {
  std::string text;
  size_t sent = 0;
};

// Copies at most size*count bytes from the current offset. A 3000-byte text read into 1024-byte
// buffers yields 1024, 1024, 952, then 0, which libcurl takes as the end of the upload.
size_t read_chunk(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, upload->text.size() - upload->sent);
  std::memcpy(buffer, upload->text.data() + upload->sent, n);
  upload->sent += n;
  return n;
}

// Uses libcurl's own URL parser, so the host is judged the way libcurl will connect to it. A URL
// that fails to parse counts as not local, so TLS stays required. Both the bracketed and the bare
// form of ::1 are accepted.
bool is_local_host(const std::string& url) {
  CURLU* parsed = curl_url();
  bool local = false;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string h = host;
      local = h == "localhost" || h == "127.0.0.1" || h == "[::1]" || h == "::1";
      curl_free(host);
    }
  }
  curl_url_cleanup(parsed);
  return local;
}

}  // namespace

void init_smtp() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

SmtpMailer::SmtpMailer(std::string url, std::string from, const Clock& clock)
    : url_(std::move(url)), from_(std::move(from)), clock_(clock) {}

std::string SmtpMailer::deliver(const Mail& mail) {
  // The handle is freed by curl_easy_cleanup on every way out, thrown errors included.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("libcurl could not start");
  // upload lives on this stack frame until curl_easy_perform returns, as READDATA points at it.
  Upload upload{format_message(mail, from_, clock_.now_ms())};
  const std::string sender = "<" + bare_address(from_) + ">";
  const std::string recipient_text = "<" + mail.to + ">";
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> recipients(
      curl_slist_append(nullptr, recipient_text.c_str()), curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  // CURLUSESSL_TRY uses TLS when a local server offers it and goes on without it otherwise.
  // CURLUSESSL_ALL makes the transfer fail when TLS cannot be set up.
  curl_easy_setopt(c, CURLOPT_USE_SSL, is_local_host(url_) ? CURLUSESSL_TRY : CURLUSESSL_ALL);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, sender.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_chunk);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  // The 15 s connect and 60 s overall limits bound how long the mail queue's single worker can be
  // held by one message.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // Stops libcurl from using signals for its timeouts, which would be unsafe in this
  // multi-threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  // libcurl's generic text for the code, followed by the error buffer's detail when libcurl filled
  // it.
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string(curl_easy_strerror(rc)) +
                             (error[0] ? std::string(": ") + error : ""));
  }
  return "sent by SMTP";
}

}  // namespace dayfold
