/*
 * Reads what clients put in headers, queries and form bodies, and checks text before it goes into
 * a header. The functions share no state but a constant table. bearer_credentials and header_safe
 * return views into their argument, which must outlive them, while read_form returns decoded
 * copies. Text that does not read comes back as kMalformed, nullopt, false or an empty view, not
 * as an exception.
 */
#include "http/http_values.hpp"

#include <array>
#include <cstddef>

#include <boost/beast/core/string.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/string_view.hpp>

namespace quorvane::cli::serve {

namespace {

// The characters of a b64token but its trailing "=", by byte: every token
// at /auth passes through this, so it is a table lookup per byte.
constexpr std::array<bool, 256> kB64tokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                         c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
  return table;
}();

// The cast matters where char is signed: a byte from 0x80 up would otherwise become a huge index
// past the table.
constexpr bool is_b64token_char(char c) noexcept { return kB64tokenChars[static_cast<unsigned char>(c)]; }

// A name or a value of a form, percent-decoded with "+" for a space. Any
// byte but "%" stands for itself, as the forms we are sent are taken today:
// Boost.URL's query grammar would refuse a space or a quote in a body.
bool decode_form_text(std::string_view text, std::string& out) {
  const auto encoded = boost::urls::make_pct_string_view(text);
  if (!encoded) return false;
  // The true turns on space_as_plus: "a+b" gives "a b", and "a%2Bb" gives "a+b".
  encoded->decode(boost::urls::encoding_opts(true), boost::urls::string_token::assign_to(out));
  return true;
}

constexpr bool is_space(char c) noexcept { return c == ' ' || c == '\t'; }

}  // namespace

BearerCredentials bearer_credentials(std::string_view value) noexcept {
  constexpr std::string_view kScheme = "bearer";
  const std::size_t space = value.find(' ');
  const std::string_view scheme = value.substr(0, space);
  if (!boost::beast::iequals(scheme, kScheme)) return {};
  // A bare "Bearer" ends here. Without this check, npos + 1 would wrap to 0 and the scheme itself
  // would be read as the token.
  if (space == std::string_view::npos) return {BearerKind::kMalformed, {}};
  const std::string_view token = value.substr(space + 1);
  std::size_t at = 0;
  while (at < token.size() && is_b64token_char(token[at])) ++at;
  if (at == 0) return {BearerKind::kMalformed, {}};
  while (at < token.size() && token[at] == '=') ++at;
  if (at != token.size()) return {BearerKind::kMalformed, {}};
  return {BearerKind::kToken, token};
}

std::optional<std::vector<FormField>> read_form(std::string_view text) {
  std::vector<FormField> fields;
  if (text.empty()) return fields;
  while (true) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    // Split before decoding, so "%26" and "%3D" stay data; the first "=" divides, so "a=b=c" is
    // the name "a" with the value "b=c".
    const std::size_t equals = pair.find('=');
    if (equals == 0 || equals == std::string_view::npos) return std::nullopt;
    FormField field;
    if (!decode_form_text(pair.substr(0, equals), field.name) ||
        !decode_form_text(pair.substr(equals + 1), field.value))
      return std::nullopt;
    fields.push_back(std::move(field));
    // The end is the lack of "&", not an empty rest: "a=1&" goes round once more and is refused
    // for its empty last pair.
    if (amp == std::string_view::npos) return fields;
    text.remove_prefix(amp + 1);
  }
}

bool entity_tag_listed(std::string_view list, std::string_view etag) noexcept {
  // The weak mark is dropped here and from each listed tag below, so W/"a" and "a" match; the
  // quotes stay on both sides of the comparison.
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  std::size_t at = 0;
  const auto skip_spaces = [&] {
    while (at < list.size() && is_space(list[at])) ++at;
  };
  bool listed = false;
  bool first = true;
  while (true) {
    skip_spaces();
    // A match is reported only once the whole list has read: a match followed by an unclosed quote
    // still gives false.
    if (at == list.size()) return !first && listed;
    if (!first) {
      if (list[at] != ',') return false;
      ++at;
      skip_spaces();
      if (at == list.size()) return false;
    }
    first = false;
    if (list[at] == '*') {
      listed = true;
      ++at;
      continue;
    }
    if (list.substr(at).starts_with("W/")) at += 2;
    if (at == list.size() || list[at] != '"') return false;
    const std::size_t close = list.find('"', at + 1);
    if (close == std::string_view::npos) return false;
    for (std::size_t i = at + 1; i < close; ++i) {
      const auto byte = static_cast<unsigned char>(list[i]);
      if (byte < 0x21 || byte == 0x7F) return false;  // etagc: no controls, no spaces
    }
    if (list.substr(at, close + 1 - at) == etag) listed = true;
    at = close + 1;
  }
}

std::string_view header_safe(std::string_view text) noexcept {
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) return {};
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return {};
  }
  return text;
}

}  // namespace quorvane::cli::serve
