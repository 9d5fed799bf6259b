#include "store.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvane_auth/codec.hpp"
#include "sql_store.hpp"

namespace quorvane::store {

namespace {

constexpr std::string_view kSqlitePrefix = "sqlite:";
constexpr std::array<std::string_view, 2> kPostgresqlSchemes = {"postgresql://", "postgres://"};
constexpr std::size_t kFamilyIdBytes = 16;

StoreError setting_error(std::string message) { return StoreError{StoreError::Kind::kSetting, std::move(message)}; }

// The URI without its user information, found as libpq finds it: whatever
// comes before an '@' that precedes the first '/'.
std::string without_user_information(std::string_view uri, std::string_view scheme) {
  std::string_view rest = uri.substr(scheme.size());
  const std::size_t end = rest.find_first_of("@/");
  if (end != std::string_view::npos && rest[end] == '@') rest.remove_prefix(end + 1);
  // The user given as a parameter (?user=...) goes too.
  const std::size_t question = rest.find('?');
  std::string shown = std::string(scheme).append(rest.substr(0, question));
  if (question == std::string_view::npos) return shown;
  char separator = '?';
  std::string_view parameters = rest.substr(question + 1);
  while (true) {
    const std::size_t ampersand = parameters.find('&');
    const std::string_view parameter = parameters.substr(0, ampersand);
    if (!parameter.starts_with("user=")) {
      shown.append(1, separator).append(parameter);
      separator = '&';
    }
    if (ampersand == std::string_view::npos) return shown;
    parameters.remove_prefix(ampersand + 1);
  }
}

// A unix socket folder (or Linux's abstract namespace), or a loopback address.
bool is_local_host(std::string_view host) {
  if (host.empty() || host.front() == '/' || host.front() == '@') return true;
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  return false;
}

// Every host of a libpq host list ("a,b,c") is local.
bool all_local(std::string_view hosts) {
  while (true) {
    const std::size_t comma = hosts.find(',');
    if (!is_local_host(hosts.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    hosts.remove_prefix(comma + 1);
  }
}

// What a connection will use for `keyword`: the URI's value, else libpq's
// environment variable for it (if it has one that counts here).
std::string effective(const PQconninfoOption* options, std::string_view keyword, const char* variable = nullptr) {
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (keyword == option->keyword && option->val != nullptr && *option->val != '\0') return option->val;
  }
  const char* from_environment = variable == nullptr ? nullptr : std::getenv(variable);
  return from_environment == nullptr ? std::string() : std::string(from_environment);
}

// Why the URI is refused when it sets a parameter that holds a secret:
// those libpq itself hides from displays ("*"), password and sslpassword
// today. A secret in a URI is in a unit file, a shell's history, a process
// list. The message names the parameter, never its value.
std::optional<std::string> secret_held(const PQconninfoOption* options) {
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr || *option->val == '\0') continue;
    if (option->dispchar == nullptr || std::string_view(option->dispchar).find('*') == std::string_view::npos) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "password") {
      return "the store setting holds a password, which a URI must not: keep it in PGPASSFILE (mode 0600) or "
             "PGPASSWORD";
    }
    std::string refused = "the store setting holds a secret (" + std::string(keyword) + "), which a URI must not";
    if (keyword == "sslpassword") refused += ": keep the client key (sslkey) unencrypted, in a file of mode 0600";
    return refused;
  }
  return std::nullopt;
}

StoreResult<StoreLocation> parse_postgresql(std::string_view setting, std::string_view scheme) {
  const std::string uri(setting);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  // libpq's message may quote a part of the URI, which may hold a password.
  PQfreemem(error);
  if (options == nullptr) {
    return std::unexpected(setting_error("the store setting is not a PostgreSQL URI that libpq takes"));
  }
  const std::optional<std::string> secret = secret_held(options);
  const std::string host = effective(options, "host", "PGHOST");
  const std::string address = effective(options, "hostaddr", "PGHOSTADDR");
  const std::string sslmode = effective(options, "sslmode", "PGSSLMODE");
  PQconninfoFree(options);
  if (secret) return std::unexpected(setting_error(*secret));
  StoreLocation location{StoreLocation::Kind::kPostgresql, uri, without_user_information(setting, scheme)};
  if (!(all_local(host) && all_local(address)) && sslmode != "verify-full") {
    return std::unexpected(setting_error("the store " + location.shown +
                                         " is on a host that is neither a unix socket folder nor loopback: it needs "
                                         "sslmode=verify-full"));
  }
  return location;
}

// A text named for a message, as a call was given it.
struct NamedText {
  std::string_view name;
  std::string_view text;
};

// Every call's texts are checked here, once for both backends, before
// either sees them. PostgreSQL keeps a text only up to a NUL byte, SQLite
// keeps it whole: "alice\0x" would be kept by one as alice's and by the
// other as a name no one else's claims can spell. Neither is a text that
// a token's claims or an id hold, so the call is refused instead.
class TextCheckedStore final : public Store {
 public:
  explicit TextCheckedStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}

  const std::string& shown() const noexcept override { return inner_->shown(); }
  StoreResult<int> schema_version() override { return inner_->schema_version(); }

  StoreResult<void> start_family(const FamilyRecord& start) override {
    if (auto refused = check({{"session id", start.id},
                              {"iss", start.iss},
                              {"sub", start.sub},
                              {"tenant_id", start.tenant_id},
                              {"jti", start.refresh_jti}})) {
      return std::unexpected(std::move(*refused));
    }
    return inner_->start_family(start);
  }
  StoreResult<RotationOutcome> rotate(const Rotation& rotation) override {
    if (auto refused = check_token(rotation.presented, {{"new jti", rotation.next_jti}})) {
      return std::unexpected(std::move(*refused));
    }
    return inner_->rotate(rotation);
  }
  StoreResult<Denial> denial(const TokenIds& token) override {
    if (auto refused = check_token(token)) return std::unexpected(std::move(*refused));
    return inner_->denial(token);
  }
  StoreResult<void> revoke_token(std::string_view jti, std::int64_t expires) override {
    if (auto refused = check({{"jti", jti}})) return std::unexpected(std::move(*refused));
    return inner_->revoke_token(jti, expires);
  }
  StoreResult<bool> revoke_session(std::string_view family_id) override {
    if (auto refused = check({{"session id", family_id}})) return std::unexpected(std::move(*refused));
    return inner_->revoke_session(family_id);
  }
  StoreResult<SignOut> revoke_subject(std::optional<std::string_view> iss, std::string_view sub,
                                      std::optional<std::string_view> tenant_id) override {
    if (auto refused = check({{"iss", iss.value_or("")}, {"sub", sub}, {"tenant_id", tenant_id.value_or("")}})) {
      return std::unexpected(std::move(*refused));
    }
    return inner_->revoke_subject(iss, sub, tenant_id);
  }
  StoreResult<std::vector<Session>> sessions(std::string_view iss, std::string_view sub,
                                             std::optional<std::string_view> tenant_id, std::int64_t now) override {
    if (auto refused = check({{"iss", iss}, {"sub", sub}, {"tenant_id", tenant_id.value_or("")}})) {
      return std::unexpected(std::move(*refused));
    }
    return inner_->sessions(iss, sub, tenant_id, now);
  }
  StoreResult<std::uint64_t> version() override { return inner_->version(); }
  StoreResult<RevocationChanges> revocations_since(std::uint64_t since, std::int64_t now) override {
    return inner_->revocations_since(since, now);
  }
  StoreResult<PruneCounts> prune(std::int64_t now) override { return inner_->prune(now); }

 private:
  // The first text that holds a NUL byte, named (never quoted: it came from a token or a request).
  [[nodiscard]] std::optional<StoreError> check(std::initializer_list<NamedText> texts) const {
    for (const NamedText& named : texts) {
      if (named.text.find('\0') == std::string_view::npos) continue;
      return StoreError{StoreError::Kind::kRefused, "the store " + shown() + " cannot keep the " +
                                                        std::string(named.name) + " given: it holds a NUL byte"};
    }
    return std::nullopt;
  }
  [[nodiscard]] std::optional<StoreError> check_token(const TokenIds& token,
                                                      std::initializer_list<NamedText> more = {}) const {
    if (auto refused = check({{"jti", token.jti},
                              {"session id", token.sid},
                              {"iss", token.iss},
                              {"sub", token.sub},
                              {"tenant_id", token.tenant_id}})) {
      return refused;
    }
    return check(more);
  }

  std::unique_ptr<Store> inner_;
};

}  // namespace

StoreResult<StoreLocation> parse_store_location(std::string_view setting) {
  if (setting.starts_with(kSqlitePrefix)) {
    const std::string_view path = setting.substr(kSqlitePrefix.size());
    if (path.empty()) return std::unexpected(setting_error("the store setting sqlite: names no file"));
    return StoreLocation{StoreLocation::Kind::kSqlite, std::string(path), std::string(setting)};
  }
  for (const std::string_view scheme : kPostgresqlSchemes) {
    if (setting.starts_with(scheme)) return parse_postgresql(setting, scheme);
  }
  return std::unexpected(
      setting_error("the store setting is neither sqlite:PATH nor a postgresql:// (or postgres://) URI"));
}

int current_schema_version() noexcept { return 1; }

std::string new_family_id() {
  [[maybe_unused]] static const int ready = sodium_init();  // idempotent; randombytes_buf needs it
  std::array<char, kFamilyIdBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string id;
  auth::encode_base64url(std::string_view(bytes.data(), bytes.size()), id);
  return id;
}

StoreResult<std::unique_ptr<Store>> Store::open(const StoreLocation& location, SchemaUse use,
                                                const StoreOptions& options) {
  auto opened = location.kind == StoreLocation::Kind::kSqlite ? sql::open_sqlite(location, use)
                                                              : sql::open_postgresql(location, use, options);
  if (!opened) return opened;
  return std::make_unique<TextCheckedStore>(std::move(*opened));
}

}  // namespace quorvane::store
