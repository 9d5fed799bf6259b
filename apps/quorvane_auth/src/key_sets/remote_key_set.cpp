/*
 * Judges key set URLs and fetches them with libcurl under bounds of time and size. One parsed
 * handle goes from parsed_url() through refusal() to configure(), so the URL judged is the URL
 * requested. While curl_easy_perform() runs, take_body() collects the answer and stop_requested()
 * may end it; status, length, stop and transfer error are then judged in that order. A successful
 * fetch yields the text and the lifetime that its Cache-Control headers allow.
 */
#include "remote_key_set.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "quorvane_auth/version.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

struct UrlFree {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

struct EasyFree {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

// libcurl's URL parser, never one of our own: what is checked is what is
// fetched, the handle itself handed to the transfer.
std::expected<Url, std::string> parsed_url(std::string_view text) {
  Url url(curl_url());
  if (!url) return std::unexpected("out of memory");
  const std::string terminated(text);
  // With flags 0 libcurl guesses no scheme: a text without one is an error here, not an http URL.
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, terminated.c_str(), 0); code != CURLUE_OK)
    return std::unexpected(std::string("not a valid URL (") + curl_url_strerror(code) + ")");
  return url;
}

// A part of a parsed URL; empty when it has none.
std::string url_part(CURLU* url, CURLUPart which) {
  char* part = nullptr;
  // libcurl reports a missing part as an error, which becomes the empty string. A part it does
  // return is libcurl's allocation, so it is copied and then released with curl_free().
  if (curl_url_get(url, which, &part, 0) != CURLUE_OK || part == nullptr) return {};
  std::string text(part);
  curl_free(part);
  return text;
}

// A literal 127.x.y.z or [::1], as libcurl has the host: never a name,
// which DNS, /etc/hosts or anyone on the path could answer for.
bool is_loopback_address(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // libcurl keeps the brackets around an IPv6 host, while inet_pton() wants "::1" without them.
  // The size test comes first because front() and back() need a non-empty string.
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  in6_addr v6{};
  const std::string inner = host.substr(1, host.size() - 2);
  return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Why the URL may not be fetched, or an empty string when it may.
std::string refusal(CURLU* url) {
  const std::string scheme = url_part(url, CURLUPART_SCHEME);
  if (scheme == "https") return {};
  if (scheme != "http") return "only https URLs are fetched";
  if (!is_loopback_address(url_part(url, CURLUPART_HOST)))
    return "plain http is fetched only from a loopback address written as one (127.0.0.0/8 or [::1]), never from "
           "a host name: use https";
  return {};
}

// Whole seconds are shown as such: 5000 gives "5 seconds", 1500 gives "1500 milliseconds".
std::string duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " seconds";
  return std::to_string(time.count()) + " milliseconds";
}

// The body as it arrives, up to its bound; a byte beyond stops the transfer.
struct Body {
  std::string text;
  // text never grows past this; the subtraction in take_body() relies on it.
  std::size_t largest = 0;
  bool too_long = false;
};

// libcurl's write callback, run inside curl_easy_perform() with the Body given as
// CURLOPT_WRITEDATA.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t bytes = size * count;
  // Compares with the room left, which cannot wrap below zero. With a bound of 100 and 90 bytes
  // held, 10 more fit exactly, while a block of 11 is refused whole.
  if (bytes > body.largest - body.text.size()) {
    body.too_long = true;
    return 0;  // fewer than given: libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  body.text.append(data, bytes);
  return bytes;
}

bool curl_ready() {
  // A local static is initialised once even when several threads arrive together. A failure is
  // kept as well: every later fetch then fails without another try.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// curl_easy_setopt() is variadic and converts nothing, so Value must be exactly the type the
// option reads: 0L and not 0 for a long, curl_off_t for the large size.
template <typename Value>
bool set(CURL* easy, CURLoption option, Value value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// Everything that makes the transfer safe, or false when libcurl refuses any
// of it (a libcurl without TLS 1.2, say): then nothing is fetched.
bool configure(CURL* easy, CURLU* url, bool https, const std::optional<std::string>& ca_file, const FetchLimits& limits,
               Body& body, char* errors) {
  static const std::string user_agent = "quorvane-auth/" + std::string(auth::kVersion);
  // The chain stops at the first refusal. libcurl keeps pointers to url, body and errors, so they
  // must outlive the transfer. The protocol is narrowed to the URL's own scheme, and with
  // redirects off a 3xx answer comes back as a status for the caller to report.
  // CURLOPT_MAXFILESIZE_LARGE can refuse a declared length before any body arrives; take_body()
  // holds the bound when no length is declared. CURLOPT_NOSIGNAL keeps libcurl from using signals
  // for timeouts, which would disturb a program with threads.
  bool ok = set(easy, CURLOPT_CURLU, url) && set(easy, CURLOPT_PROTOCOLS_STR, https ? "https" : "http") &&
            set(easy, CURLOPT_FOLLOWLOCATION, 0L) && set(easy, CURLOPT_MAXREDIRS, 0L) &&
            set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count())) &&
            set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count())) &&
            set(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.largest_body)) &&
            set(easy, CURLOPT_NOSIGNAL, 1L) && set(easy, CURLOPT_ERRORBUFFER, errors) &&
            set(easy, CURLOPT_WRITEFUNCTION, take_body) && set(easy, CURLOPT_WRITEDATA, &body) &&
            set(easy, CURLOPT_USERAGENT, user_agent.c_str());
  if (https) {
    // The version given is the lowest accepted, so TLS 1.3 is still negotiated. VERIFYPEER checks
    // the certificate's chain and VERIFYHOST 2 that it names the host; one without the other would
    // accept a valid certificate of some other server.
    ok = ok && set(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
         set(easy, CURLOPT_SSL_VERIFYPEER, 1L) && set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The CAs given replace the system's store, its file and its folder.
    if (ca_file)
      ok = ok && set(easy, CURLOPT_CAINFO, ca_file->c_str()) && set(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  } else {
    // Plain http goes to this machine alone, never through a proxy.
    ok = ok && set(easy, CURLOPT_PROXY, "");
  }
  return ok;
}

// libcurl's progress callback: a transfer ends with CURLE_ABORTED_BY_CALLBACK
// once its owner stops.
int stop_requested(void* stop, curl_off_t /*download_total*/, curl_off_t /*downloaded*/, curl_off_t /*upload_total*/,
                   curl_off_t /*uploaded*/) {
  // Any value but 0 aborts the transfer. The pointer is to the stop token that
  // fetch_key_set_for_caching() holds while the transfer runs.
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// Why a transfer failed, in words, escaped: libcurl's own words may repeat
// what the server sent (a certificate's names).
std::string transfer_failure(CURL* easy, CURLcode code, const char* errors, const FetchLimits& limits) {
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0;
    // The connect time stays 0 until a connection is made, which tells the two time limits apart.
    if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0)
      return "no connection within " + duration_text(limits.connect_timeout);
    return "no complete answer within " + duration_text(limits.total_timeout);
  }
  // The buffer starts out zeroed, so an empty one means libcurl wrote no detail and its general
  // text for the code is used.
  return visible_text(errors[0] != '\0' ? errors : curl_easy_strerror(code));
}

// The values of the answer's Cache-Control headers, joined by commas.
std::string cache_control(CURL* easy) {
  std::string joined;
  curl_header* header = nullptr;
  // Headers of one name are numbered from 0, and amount says how many there are. Joined,
  // "max-age=60" and "no-store" read "max-age=60,no-store", the same list that a single header
  // could have carried.
  for (std::size_t index = 0;; ++index) {
    if (curl_easy_header(easy, "Cache-Control", index, CURLH_HEADER, -1, &header) != CURLHE_OK) break;
    if (!joined.empty()) joined += ',';
    joined += header->value;
    if (index + 1 >= header->amount) break;
  }
  return joined;
}

}  // namespace

bool is_url(std::string_view location) noexcept {
  // RFC 3986 section 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const std::size_t end = location.find("://");
  if (end == std::string_view::npos || end == 0 || !letter(location[0])) return false;
  for (const char c : location.substr(0, end)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Empty when the URL may be fetched. It applies the same rule as the fetch itself, so a bad URL
// can be reported before any request.
std::string refused_url(std::string_view url) {
  const auto parsed = parsed_url(url);
  if (!parsed) return parsed.error();
  return refusal(parsed->get());
}

std::string shown_url(std::string_view url) {
  const auto parsed = parsed_url(url);
  // A text that does not parse cannot have its password taken out, so none of it is shown.
  if (!parsed) return "the URL given";
  curl_url_set(parsed->get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(parsed->get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(parsed->get(), CURLUPART_OPTIONS, nullptr, 0);
  return visible_text(url_part(parsed->get(), CURLUPART_URL));
}

// Zero when the answer must not be reused, nothing when no usable max-age is given, else its
// seconds. The whole list is read before deciding, so order does not matter: "max-age=60,
// no-store" gives 0 either way round.
std::optional<std::chrono::seconds> cache_control_max_age(std::string_view value) noexcept {
  constexpr std::string_view kWhiteSpace = " \t";
  const auto trimmed = [&](std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return std::string_view();
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
  };
  const auto named = [](std::string_view name, std::string_view expected) {
    // Only name is folded to lower case, so expected must be written in lower case.
    return name.size() == expected.size() && std::equal(name.begin(), name.end(), expected.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
           });
  };
  std::optional<std::chrono::seconds> max_age;
  bool keeps_nothing = false;
  bool unreadable = false;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view directive = trimmed(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t equals = directive.find('=');
    const std::string_view name = trimmed(directive.substr(0, equals));
    if (named(name, "no-cache") || named(name, "no-store")) keeps_nothing = true;
    if (!named(name, "max-age")) continue;
    std::string_view digits =
        equals == std::string_view::npos ? std::string_view() : trimmed(directive.substr(equals + 1));
    // The quoted form is accepted too: max-age="60" reads as 60.
    if (digits.size() >= 2 && digits.front() == '"' && digits.back() == '"')
      digits = digits.substr(1, digits.size() - 2);
    // A second max-age makes the answer unreadable even if both agree, as does a sign, a fraction
    // or an empty value.
    if (max_age || digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      unreadable = true;
      continue;
    }
    std::int64_t seconds = 0;
    constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
    // The cap is applied after each digit, so the next step is at most 2^40 * 10 + 9, far inside
    // 64 bits, and no number of digits can overflow. Once reached, the cap holds for the remaining
    // digits.
    for (const char digit : digits) seconds = std::min(kSaturated, seconds * 10 + (digit - '0'));
    max_age = std::chrono::seconds(seconds);
  }
  // A ban on reuse outranks a max-age that is valid or malformed.
  if (keeps_nothing) return std::chrono::seconds(0);
  if (unreadable) return std::nullopt;
  return max_age;
}

std::expected<std::string, auth::AuthError> fetch_key_set(const std::string& url,
                                                          const std::optional<std::string>& ca_file,
                                                          const FetchLimits& limits) {
  auto fetched = fetch_key_set_for_caching(url, ca_file, limits);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return std::move(fetched->text);
}

std::expected<FetchedKeySet, auth::AuthError> fetch_key_set_for_caching(const std::string& url,
                                                                        const std::optional<std::string>& ca_file,
                                                                        const FetchLimits& limits,
                                                                        std::stop_token stop) {
  const auto failed = [&url](std::string_view reason) {
    return std::unexpected(
        auth::AuthError("--jwks could not fetch the key set at " + shown_url(url) + ": " + std::string(reason)));
  };
  if (!curl_ready()) return failed("libcurl could not be initialised");
  const auto parsed = parsed_url(url);
  if (!parsed) return failed(parsed.error());
  // Judged again here, so the rule holds for a caller that never used refused_url().
  if (const std::string refused = refusal(parsed->get()); !refused.empty()) return failed(refused);

  // Declared after parsed and so destroyed before it: the transfer handle never outlives the URL
  // it points to.
  const Easy easy(curl_easy_init());
  if (!easy) return failed("libcurl could not be initialised");
  Body body{{}, limits.largest_body, false};
  char errors[CURL_ERROR_SIZE] = {};
  const bool https = url_part(parsed->get(), CURLUPART_SCHEME) == "https";
  if (!configure(easy.get(), parsed->get(), https, ca_file, limits, body, errors))
    return failed("libcurl refused a setting that the fetch needs (TLS 1.2 or later, no redirects, its limits)");

  // A token that can never be stopped needs no callback. CURLOPT_NOPROGRESS is on by default, and
  // libcurl would not call the function until it is turned off.
  if (stop.stop_possible() &&
      !(set(easy.get(), CURLOPT_XFERINFOFUNCTION, stop_requested) && set(easy.get(), CURLOPT_XFERINFODATA, &stop) &&
        set(easy.get(), CURLOPT_NOPROGRESS, 0L)))
    return failed("libcurl refused a setting that the fetch needs (its progress callback)");

  const CURLcode code = curl_easy_perform(easy.get());
  // Stays 0 when no answer came, and then the transfer's code tells why. The status is judged
  // before the code, so a 404 with an overlong body is reported as a 404.
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  const std::string largest = std::to_string(limits.largest_body);
  if (status >= 300 && status < 400)
    return failed("the server answered with status " + std::to_string(status) +
                  ", a redirect, and redirects are never followed");
  if (status != 0 && status != 200)
    return failed("the server answered with status " + std::to_string(status) + ", not 200");
  // Must come before the general test of code: a body stopped by take_body() ends as
  // CURLE_WRITE_ERROR, whose own message would not mention the length.
  if (body.too_long || code == CURLE_FILESIZE_EXCEEDED)
    return failed("the key set is longer than " + largest + " bytes");
  if (code == CURLE_ABORTED_BY_CALLBACK) return failed("stopped");
  if (code != CURLE_OK) return failed(transfer_failure(easy.get(), code, errors, limits));
  return FetchedKeySet{std::move(body.text), cache_control_max_age(cache_control(easy.get()))};
}

}  // namespace quorvane::cli
