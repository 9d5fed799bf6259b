// Writes the completion of the program for one shell (bash, zsh or fish) to
// standard output, from the command table: the commands and subcommands,
// each command's options (not the help flags of a command that takes a
// token, which would only end it with an error), and the values of options
// that name a file or take one of a few words. The build installs what it
// writes; the packaging tests run each shell on it and check it against the
// help, so that a new command or option needs nothing but its row and its
// file.
#include <cstdio>
#include <string>
#include <string_view>

#include "command_tree.hpp"

int main(int argc, char** argv) {
  using namespace quorvane::cli::completion;
  const std::string_view shell = argc == 2 ? argv[1] : "";
  const auto commands = table_commands();
  std::string text;
  if (shell == "bash") {
    text = bash_completion(commands);
  } else if (shell == "zsh") {
    text = zsh_completion(commands);
  } else if (shell == "fish") {
    text = fish_completion(commands);
  } else {
    std::fputs("usage: quorvane_auth_completion bash|zsh|fish\n", stderr);
    return 2;
  }
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
