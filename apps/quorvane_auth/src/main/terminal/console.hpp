#pragma once

#include <string>
#include <string_view>

#include "terminal/styled_text.hpp"

namespace quorvane::cli {

/// Writes `text` to standard output (buffered). If standard output has been
/// lost, the run ends here, quietly, with exit status 1.
void write_output(std::string_view text);

/// Writes whatever standard output still buffers. Same rule when it fails.
void flush_output();

/// Writes `text` to standard error, unbuffered; a failure is ignored.
void write_error(std::string_view text) noexcept;

/// Standard output as the commands see it: whole lines, each written at
/// once, with styled parts rendered under the run's colour decision.
class Console {
 public:
  explicit Console(bool colour) noexcept : colour_(colour) {}

  [[nodiscard]] bool colour() const noexcept { return colour_; }

  /// Writes the pieces (texts written as they are, and styled texts)
  /// followed by a line feed.
  template <typename... Pieces>
  void line(const Pieces&... pieces) {
    std::string text;
    (append(text, pieces), ...);
    text.push_back('\n');
    write_output(text);
  }

 private:
  static void append(std::string& out, std::string_view text) { out.append(text); }
  void append(std::string& out, const Styled& text) const { append_styled(out, text, colour_); }

  bool colour_;
};

}  // namespace quorvane::cli
