// The command line as a user meets it: help, version and usage errors, their
// streams and exit statuses, and that none of them prints the banner.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.hpp"
#include "terminal/token_input.hpp"

namespace quorvane::cli::testing {
namespace {

// Compared byte for byte with standard output, so the column spacing and the last newline count
// too. A command added to the program or reworded there needs the same edit here. The commands
// stand in alphabetical order, with help last.
const std::string kTopLevelHelp =
    "Quorvane Edge Auth - 1-Line Drop-in Token & Zero-Cloud Auth Engine (Zarvo / Quilix Killer)\n"
    "\n"
    "Usage: quorvane-auth [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  benchmark  Benchmark token issue & cryptographic verification speed\n"
    "  decode     Print the header and claims of a token WITHOUT verifying anything\n"
    "  issue      Issue a new Quorvane cryptographic token\n"
    "  keys       Make, rotate and publish signing keys\n"
    "  refresh    Verify a refresh token and issue a new pair for its user\n"
    "  revoke     Revoke a token, a session or every session of a user, in the store\n"
    "  serve      Answer reverse proxies' auth requests and publish the key set over HTTP\n"
    "  sessions   List the live sessions of a user, from the store\n"
    "  store      Make, migrate and prune the store of sessions and revocations\n"
    "  verify     Verify a Quorvane access token locally\n"
    "  help       Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// Expected from "help issue", from "issue -h" and also after "-u alice", so options that come
// before the help flag leave the text unchanged. Adjacent literals join without a break: a piece
// that ends without \n, such as the one for --store, goes on in the next piece as the same output
// line.
const std::string kIssueHelp =
    "Issue a new Quorvane cryptographic token\n"
    "\n"
    "Usage: quorvane-auth issue [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -u, --user-id <USER_ID>       [default: usr_quorvane_01]\n"
    "  -e, --email <EMAIL>           [default: admin@quorvane.dev]\n"
    "  -r, --role <ROLE>             [default: admin]\n"
    "      --sub <USER_ID>           The user id, as -u/--user-id gives it\n"
    "      --json                    Print the token pair as one line of JSON, without the banner\n"
    "      --tenant-id <TENANT_ID>   Tenant of the user [JWK keys only]\n"
    "      --ttl <SECONDS>           Access-token lifetime, 1 to 31536000 (2592000 with a store), or with a unit: 15m, 1h, 30d [JWK keys only] [default: 86400]\n"
    "      --iss <ISSUER>            Issuer claim (iss) [JWK keys only]\n"
    "      --aud <AUDIENCE>          Audience claim (aud); several make an array (repeatable) [JWK keys only]\n"
    "      --scope <SCOPE>           Scope claim (scope): scope-tokens one space apart, \"read write\" [JWK keys only]\n"
    "      --not-before <DURATION>   Not valid until this long after issuing (nbf), below the lifetime: 30s, 5m [JWK keys only]\n"
    "      --claim <NAME=TEXT>       A custom claim whose value is a text (repeatable) [JWK keys only]\n"
    "      --claim-json <NAME=JSON>  A custom claim whose value is JSON: an object, array, number, true, false or null (repeatable) [JWK keys only]\n"
    "      --claims <FILE>           Custom claims: the members of the JSON object in FILE, - for standard input [JWK keys only]\n"
    "      --store <STORE>           The store that keeps the pair's session: sqlite:PATH or postgresql://HOST/DB [JWK keys "
    "only] [default: QUORVANE_STORE]\n"
    "  -h, --help                    Print help\n"
    "\n"
    "The defaults of -u, -e and -r are the legacy format's. A JWK key writes only the claims given: -u/--user-id (or "
    "--sub) is required, and e-mail, role and tenant are written empty unless given.\n";

// The text gives the default of -i and -t but not their limits. The usage-error cases further down
// hold those: 0 to 4294967295 for the iterations and 1 to 1024 for the threads. A change of a
// limit therefore shows up there and not in this string.
const std::string kBenchmarkHelp =
    "Benchmark token issue & cryptographic verification speed\n"
    "\n"
    "Usage: quorvane-auth benchmark [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -i, --iterations <ITERATIONS>  [default: 50000]\n"
    "  -t, --threads <THREADS>        Threads sharing the cycles; the latency is then per cycle on its own "
    "thread [default: 1]\n"
    "      --json                     Print the results as one line of JSON, without the banner\n"
    "      --latency                  Also print latency percentiles (one cycle in 64 timed on its own)\n"
    "      --stateful                 Also time up to 1000 stateful cycles against the store (issue with a family, "
    "refresh, verify with the denial check), with --latency; a JWK key only\n"
    "      --store <STORE>            The store: sqlite:PATH or postgresql://HOST/DB [default: QUORVANE_STORE]\n"
    "  -h, --help                     Print help\n";

// Used in two places: as the standard output of "help verify", and as the start of the standard
// error when verify itself is asked for help. An edit here changes what both tests expect. The
// doubled backslash in the printf example makes the user see \n as two characters to type, not a
// line break.
const std::string kVerifyHelp =
    "Verify a Quorvane access token locally\n"
    "\n"
    "Usage: quorvane-auth verify [OPTIONS] [TOKEN]\n"
    "\n"
    "Arguments:\n"
    "  [TOKEN]  The access token; read from standard input when left out\n"
    "\n"
    "Options:\n"
    "      --json                      Print the verified claims as one line of JSON, without the banner\n"
    "      --jwks <[ISSUER=]FILE|URL>  Verify with the public JWK Set in FILE or at URL, not the key setting "
    "(repeatable)\n"
    "      --jwks-ca <FILE>            Trust the CA certificates in FILE (PEM), not the system's, for --jwks URLs\n"
    "      --leeway <SECONDS>          Clock skew allowed for exp and nbf, 0 to 3600, or with a unit: 30s, 5m [JWK keys "
    "only] [default: 0]\n"
    "      --iss <ISSUER>              Require this issuer (iss) [JWK keys only]\n"
    "      --aud <AUDIENCE>            Require this audience among aud; with several, one of them (repeatable) [JWK keys "
    "only]\n"
    "      --scope <SCOPE>             Require this scope-token in the token's scope (repeatable) [JWK keys only]\n"
    "      --store <STORE>             Also refuse what the store revoked: sqlite:PATH or postgresql://HOST/DB [JWK keys "
    "only] [default: QUORVANE_STORE]\n"
    "  -h, --help                      Print help\n"
    "\n"
    "Give the token on standard input, where other users of the machine cannot see it:\n"
    "  printf '%s\\n' \"$TOKEN\" | quorvane-auth verify\n"
    "As an argument, put -- before it, so that a token that begins with - is not taken for an option:\n"
    "  quorvane-auth verify -- \"$TOKEN\"\n"
    "The key: QUORVANE_SIGNING_KEY_FILE names a file that holds it, or QUORVANE_SIGNING_KEY holds it (set one of the two); --jwks FILE reads neither:\n"
    "  export QUORVANE_SIGNING_KEY_FILE=~/.quorvane-jwk\n"
    "  export QUORVANE_SIGNING_KEY=\"$(cat ~/.quorvane-jwk)\"\n"
    "--jwks ISSUER=FILE|URL binds a key set to an issuer: a token verifies under its keys only when its iss is "
    "ISSUER. Give one per issuer, or one set without an issuer, alone. ISSUER is what comes before the first '='; "
    "write =FILE or =URL for a set without an issuer whose name holds a '='. A URL is fetched over https (plain "
    "http only from 127.0.0.0/8 or [::1]), without redirects, within 10 seconds, up to 1 MiB:\n"
    "  quorvane-auth verify --jwks https://issuer.example=https://issuer.example/.well-known/jwks.json\n";

// Shown with exit status 0 for "help keys" and "keys --help". The bare word "keys" is a usage
// error with status 2 instead, which names the three subcommands in the same order as this list,
// so a new subcommand has to be added in both places.
const std::string kKeysHelp =
    "Make, rotate and publish signing keys\n"
    "\n"
    "Usage: quorvane-auth keys <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  generate  Print a new private key: a JWK on one line, or 64 hexadecimal digits for the legacy format\n"
    "  public    Print the public JWK Set of the configured key on one line, to serve as /.well-known/jwks.json\n"
    "  rotate    Add a new key to a private key set, second, and let the key that was second sign; print its kid\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n"
    "\n"
    "keys public reads the key: QUORVANE_SIGNING_KEY_FILE names a file that holds it, or QUORVANE_SIGNING_KEY "
    "holds it (set one of the two). Make one with keys generate:\n"
    "  quorvane-auth keys generate --out ~/.quorvane-jwk && export QUORVANE_SIGNING_KEY_FILE=~/.quorvane-jwk\n"
    "  export QUORVANE_SIGNING_KEY=\"$(quorvane-auth keys generate)\"\n";

// Help is answered even though --file is missing: "keys rotate --help" prints this and succeeds,
// while "keys rotate" alone fails with "--file is required". Unlike keys generate, --alg has no
// legacy choice here, and a usage case below checks that it is refused. The upper limit of --keep,
// 100, is not in the text but is tested with 101.
const std::string kKeysRotateHelp =
    "Add a new key to a private key set, second, and let the key that was second sign; print its kid\n"
    "\n"
    "Usage: quorvane-auth keys rotate [OPTIONS] --file <FILE>\n"
    "\n"
    "Options:\n"
    "      --file <FILE>  The file of the private JWK Set (or JWK), rewritten in place [required]\n"
    "      --alg <ALG>    EdDSA, HS256, ES256 or RS256; the signing key's when left out\n"
    "      --bits <N>     The size of a new RS256 key: 2048, 3072 or 4096 bits (default 3072)\n"
    "      --keep <N>     Retired keys to keep, the most recent first [default: 2]\n"
    "  -h, --help         Print help\n";

// One case puts "--alg HS256" before the help flag and still expects this text, so nothing is
// generated on the way. The algorithm names are matched with their case: "eddsa" is refused in the
// usage cases although EdDSA is the default.
const std::string kKeysGenerateHelp =
    "Print a new private key: a JWK on one line, or 64 hexadecimal digits for the legacy format\n"
    "\n"
    "Usage: quorvane-auth keys generate [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --alg <ALG>   EdDSA, HS256, ES256 (P-256), RS256 (RSA) or legacy [default: EdDSA]\n"
    "      --bits <N>    The size of an RS256 key: 2048, 3072 or 4096 bits (default 3072)\n"
    "      --out <FILE>  Write the key to this new file (mode 0600), never over an existing one\n"
    "  -h, --help        Print help\n";

// Printed for "help help". The word after help can be a path of two words, as in "help keys
// generate", which the cases below run for both generate and rotate.
const std::string kHelpHelp =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: quorvane-auth help [COMMAND]\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]  The subcommand whose help to print, such as verify or keys generate\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// A command line that must succeed, with the whole standard output it must print. The empty
// standard error and the status 0 are the same for every row, so they are checked in the loop and
// have no field.
struct OutputCase {
  // The arguments without the program's name, which run_program takes as a separate setting.
  std::vector<std::string> args;
  std::string out;
};

TEST(CommandLineEndToEndTest, HelpAndVersionPrintToStandardOutputAndSucceed) {
  // The flag form and the help subcommand are paired with the same constant where both are run, so
  // the two ways cannot drift apart. verify appears just as "help verify", because its own help
  // flags are errors and belong to the next test. The text of keys public is written in place,
  // being used once.
  const OutputCase cases[] = {
      {{"-h"}, kTopLevelHelp},
      {{"--help"}, kTopLevelHelp},
      {{"help"}, kTopLevelHelp},
      {{"help", "issue"}, kIssueHelp},
      {{"issue", "-h"}, kIssueHelp},
      {{"issue", "-u", "alice", "--help"}, kIssueHelp},
      {{"help", "benchmark"}, kBenchmarkHelp},
      {{"benchmark", "--help"}, kBenchmarkHelp},
      {{"help", "verify"}, kVerifyHelp},
      {{"help", "keys"}, kKeysHelp},
      {{"keys", "--help"}, kKeysHelp},
      {{"keys", "generate", "-h"}, kKeysGenerateHelp},
      {{"help", "keys", "generate"}, kKeysGenerateHelp},
      {{"keys", "rotate", "--help"}, kKeysRotateHelp},
      {{"help", "keys", "rotate"}, kKeysRotateHelp},
      {{"keys", "generate", "--alg", "HS256", "--help"}, kKeysGenerateHelp},
      {{"keys", "public", "-h"},
       "Print the public JWK Set of the configured key on one line, to serve as /.well-known/jwks.json\n\n"
       "Usage: quorvane-auth keys public\n\nOptions:\n  -h, --help  Print help\n"},
      {{"help", "help"}, kHelpHelp},
      {{"-V"}, "quorvane-auth 1.0.0\n"},
      {{"--version"}, "quorvane-auth 1.0.0\n"},
  };
  for (const auto& [args, out] : cases) {
    // Names the arguments of the row in the failure message, since the loop would otherwise report
    // the same source line for every row.
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = run_program({.args = args});
    EXPECT_EQ(outcome.out, out);
    // An exact empty string, so a banner or a warning on this stream fails the test as well.
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exit_status, 0);
  }
}

// `quorvane-auth verify "$TOKEN" && grant` must not grant for a token that
// looks like a flag: a command that takes a token exits 0 only when a token
// verified. Help asked of it is shown, but as a usage error.
TEST(CommandLineEndToEndTest, ACommandThatTakesATokenNeverSucceedsWithoutVerifyingOne) {
  // kVerifyHelp already ends its last line, so the newline that begins the next piece leaves one
  // blank line between the help and the error.
  const std::string refused =
      kVerifyHelp +
      "\nerror: verify treats help and version flags as errors, so that a token that looks like one never passes; "
      "run 'quorvane-auth help verify' for its help\n";
  // The rest of a usage error after its message line. It starts with two newlines: one ends the
  // message, the other makes the blank line before "Usage:". A row puts its own message in front,
  // as in "error: unexpected argument '-V' found" + unexpected.
  const std::string unexpected =
      "\n\nUsage: quorvane-auth verify [OPTIONS] [TOKEN]\n\nFor more information, try '--help'.\n";
  // Holds the whole expected standard error, unlike the message and usage pairs of the later
  // tests, because the rows mix three layouts: help with an error, a plain usage error, and a
  // failed verification. Status 2 means the command line was refused, 1 that it was accepted but
  // no token verified.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // "-hzzz", "-h.abc" and "--help=1" stand for tokens that merely begin like a help flag; they get
  // the same refusal as the flag itself. The place of the flag does not matter either: before
  // verify, after --json or after a token, the result is status 2, and the token given is not
  // reported as verified.
  const Case cases[] = {
      {{"verify", "--help"}, refused, 2},
      {{"verify", "-h"}, refused, 2},
      {{"verify", "-hzzz"}, refused, 2},
      {{"verify", "--help=1"}, refused, 2},
      {{"verify", "-h.abc"}, refused, 2},
      {{"verify", "--json", "--help"}, refused, 2},
      {{"verify", "some.token", "--help"}, refused, 2},
      {{"-h", "verify", "some.token"}, refused, 2},
      {{"--help", "verify"}, refused, 2},
      {{"verify", "-V"}, "error: unexpected argument '-V' found" + unexpected, 2},
      {{"verify", "--version"}, "error: unexpected argument '--version' found" + unexpected, 2},
      // A token of "--json" is the flag, which reads the token from standard
      // input: here an empty one, which is no token.
      {{"verify", "--json"}, "Error: " + std::string(kNoTokenGiven) + "\n", 1},
      // After "--" every argument is the token.
      {{"verify", "--", "--help"}, "Error: Invalid token structure\n", 1},
      {{"verify", "--json", "--", "-V"}, "Error: Invalid token structure\n", 1},
  };
  for (const auto& [args, err, status] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome =
        run_program({.args = args, .environment = {"QUORVANE_SIGNING_KEY=" + std::string(64, 'a')}});
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.exit_status, status);
    // With --json, a failure is written as such, and says it was not verified.
    const bool failure_json = outcome.out.starts_with(R"({"verified":false,"error":)");
    // A JSON failure contains the word in "verified":false, so such output is let through: both
    // sides are then npos and the check holds. Any other standard output must not contain
    // "verified" at all, in any sentence, since a script or a reader could take it for success.
    EXPECT_EQ(failure_json ? std::string::npos : outcome.out.find("verified"), std::string::npos) << outcome.out;
  }
}

// A command line that must be refused. The message is stored without "error: " and the usage
// without "Usage: ", because usage_error adds both along with the closing hint.
struct UsageErrorCase {
  std::vector<std::string> args;
  std::string message;
  std::string usage;
};

// Builds the full standard error from the two texts. For "nope" it gives the line "error:
// unexpected argument 'nope' found", a blank line, "Usage: quorvane-auth [COMMAND]", another blank
// line and the hint about --help. The args are not read here, so a caller that just needs the text
// can leave them empty.
std::string usage_error(const UsageErrorCase& error) {
  return "error: " + error.message + "\n\nUsage: " + error.usage + "\n\nFor more information, try '--help'.\n";
}

TEST(CommandLineEndToEndTest, UsageErrorsPrintToStandardErrorAndExitWithTwo) {
  // The usage line shown belongs to the command that was being parsed when the error was met. An
  // unknown first word gets this top-level one, and an unknown word after "issue" gets the one for
  // issue.
  const std::string top = "quorvane-auth [COMMAND]";
  const std::string issue = "quorvane-auth issue [OPTIONS]";
  const std::string benchmark = "quorvane-auth benchmark [OPTIONS]";
  const std::string verify = "quorvane-auth verify [OPTIONS] [TOKEN]";
  // Starts with the quote that closes the refused value, so a row writes "invalid value '" and the
  // value, then adds this. With an empty value the message reads "invalid value '' for '-i, ...".
  // The limit is 2^32 - 1, and the row with 4294967296 is the first number above it.
  const std::string iterations_value =
      "' for '-i, --iterations <ITERATIONS>': expected a whole number from 0 to 4294967295";
  // The rows with 0 and 1025 sit one step outside each end of this range; "two" covers a value
  // that is no number.
  const std::string threads_value = "' for '-t, --threads <THREADS>': expected a whole number from 1 to 1024";
  // A repeated option is counted over its spellings, so "-e a --email=b" is a duplicate. After -i,
  // "-1" is taken as the value and refused as a number, not reported as an unknown flag. The
  // literal "--\xc2\x9b" is cut before "31m" because a hex escape takes as many hex digits as
  // follow and would swallow the 3 and the 1. In the last row c3 opens a two-byte sequence that 28
  // cannot continue; the message for invalid UTF-8 does not show the argument.
  const UsageErrorCase cases[] = {
      {{"frobnicate"}, "unexpected argument 'frobnicate' found", top},
      {{"nope"}, "unexpected argument 'nope' found", top},
      {{"--user-id", "alice"}, "unexpected argument '--user-id' found", top},
      {{"issue", "--version"}, "unexpected argument '--version' found", issue},
      {{"benchmark", "-V"}, "unexpected argument '-V' found", benchmark},
      {{"issue", "--user_id", "alice"}, "unexpected argument '--user_id' found; did you mean '--user-id'?", issue},
      {{"issue", "alice"}, "unexpected argument 'alice' found", issue},
      {{"issue", "benchmark"}, "unexpected argument 'benchmark' found", issue},
      {{"issue", "-u", "a", "-u", "b"}, "the argument '-u, --user-id <USER_ID>' cannot be used more than once", issue},
      {{"issue", "-e", "a", "--email=b"}, "the argument '-e, --email <EMAIL>' cannot be used more than once", issue},
      {{"benchmark", "-i", "1", "--iterations", "1"},
       "the argument '-i, --iterations <ITERATIONS>' cannot be used more than once",
       benchmark},
      {{"issue", "-r"}, "a value is required for '-r, --role <ROLE>' but none was supplied", issue},
      {{"benchmark", "-i"}, "a value is required for '-i, --iterations <ITERATIONS>' but none was supplied", benchmark},
      {{"benchmark", "-i", "4294967296"}, "invalid value '4294967296" + iterations_value, benchmark},
      {{"benchmark", "-i", "-1"}, "invalid value '-1" + iterations_value, benchmark},
      {{"benchmark", "-i", "abc"}, "invalid value 'abc" + iterations_value, benchmark},
      {{"benchmark", "-i", "0x10"}, "invalid value '0x10" + iterations_value, benchmark},
      {{"benchmark", "-i", ""}, "invalid value '" + iterations_value, benchmark},
      {{"benchmark", "-t", "0"}, "invalid value '0" + threads_value, benchmark},
      {{"benchmark", "-t", "1025"}, "invalid value '1025" + threads_value, benchmark},
      {{"benchmark", "--threads", "two"}, "invalid value 'two" + threads_value, benchmark},
      {{"issue", "--json", "--json"}, "the argument '--json' cannot be used more than once", issue},
      // An extra argument where a token goes may be a token: it is not repeated.
      {{"verify", "a.b", "c.d"}, "unexpected extra argument: verify takes one token at most", verify},
      {{"verify", "a.b", "eyJzZWNyZXQiOjF9.0123456789abcdef0123456789abcdef"},
       "unexpected extra argument: verify takes one token at most",
       verify},
      {{"verify", "--", "a.b", "-c.d"}, "unexpected extra argument: verify takes one token at most", verify},
      // Control characters in the arguments that are repeated reach no terminal.
      {{"issue", "\x1b]0;owned\x07"}, "unexpected argument '\\u001b]0;owned\\u0007' found", issue},
      {{"issue",
        "--\xc2\x9b"
        "31m"},
       "unexpected argument '--\\u009b31m' found",
       issue},
      {{"benchmark", "-i", "1\x1b[2J"}, "invalid value '1\\u001b[2J" + iterations_value, benchmark},
      {{"help", "\x1b[31mverify\n"}, "unrecognized subcommand '\\u001b[31mverify\\n'", "quorvane-auth help [COMMAND]"},
      {{"verify", "--jsn"}, "unexpected argument '--jsn' found; did you mean '--json'?", verify},
      {{"benchmark", "--json", "--json"}, "the argument '--json' cannot be used more than once", benchmark},
      {{"benchmark", "--latency", "--latency"}, "the argument '--latency' cannot be used more than once", benchmark},
      {{"help", "frobnicate"}, "unrecognized subcommand 'frobnicate'", "quorvane-auth help [COMMAND]"},
      {{"keys"}, "a subcommand is required: one of generate, public, rotate", "quorvane-auth keys <COMMAND>"},
      {{"keys", "turn"}, "unexpected argument 'turn' found", "quorvane-auth keys <COMMAND>"},
      {{"keys", "rotate"}, "--file is required", "quorvane-auth keys rotate [OPTIONS] --file <FILE>"},
      {{"keys", "rotate", "--file", "a", "--file", "b"},
       "the argument '--file <FILE>' cannot be used more than once",
       "quorvane-auth keys rotate [OPTIONS] --file <FILE>"},
      {{"keys", "rotate", "--file", "a", "--alg", "legacy"},
       "invalid value 'legacy' for '--alg <ALG>': expected EdDSA, HS256, ES256 or RS256",
       "quorvane-auth keys rotate [OPTIONS] --file <FILE>"},
      {{"keys", "rotate", "--file", "a", "--keep", "101"},
       "invalid value '101' for '--keep <N>': expected a whole number from 0 to 100",
       "quorvane-auth keys rotate [OPTIONS] --file <FILE>"},
      {{"decode", "a.b", "c.d"},
       "unexpected extra argument: decode takes one token at most",
       "quorvane-auth decode [OPTIONS] [TOKEN]"},
      {{"refresh", "a.b.c", "--jsn"},
       "unexpected argument '--jsn' found; did you mean '--json'?",
       "quorvane-auth refresh [OPTIONS] [TOKEN]"},
      {{"keys", "generate", "--alg", "PS256"},
       "invalid value 'PS256' for '--alg <ALG>': expected EdDSA, HS256, ES256, RS256 or legacy",
       "quorvane-auth keys generate [OPTIONS]"},
      {{"keys", "generate", "--alg", "eddsa"},
       "invalid value 'eddsa' for '--alg <ALG>': expected EdDSA, HS256, ES256, RS256 or legacy",
       "quorvane-auth keys generate [OPTIONS]"},
      {{"keys", "generate", "--out"},
       "a value is required for '--out <FILE>' but none was supplied",
       "quorvane-auth keys generate [OPTIONS]"},
      {{"keys", "generate", "--out", "a", "--out", "b"},
       "the argument '--out <FILE>' cannot be used more than once",
       "quorvane-auth keys generate [OPTIONS]"},
      {{"keys", "public", "--json"},
       "unexpected argument '--json' found; '--json' is an option of benchmark, decode, issue, refresh, sessions and "
       "verify, not of keys public",
       "quorvane-auth keys public"},
      {{"issue", "-u", "caf\xe9"}, "invalid UTF-8 was detected in an argument", issue},
      {{"issue", "\xff"}, "invalid UTF-8 was detected in an argument", issue},
      {{"\xc3\x28"}, "invalid UTF-8 was detected in an argument", top},
  };
  for (const auto& error : cases) {
    SCOPED_TRACE(::testing::PrintToString(error.args));
    const Outcome outcome = run_program({.args = error.args});
    // Errors leave standard output empty, so a pipe or a $(...) that reads a command's result gets
    // no part of the message.
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, usage_error(error));
    // Apart from the status 1 of a failed verification, so a script can tell a wrong command line
    // from a refused token.
    EXPECT_EQ(outcome.exit_status, 2);
  }
}

// A misspelt subcommand or long flag is named with what it likely meant, in
// the message line of the usual layout; an option's value is never repeated.
TEST(CommandLineEndToEndTest, UsageErrorsSuggestTheSubcommandOrFlagThatWasLikelyMeant) {
  const std::string top = "quorvane-auth [COMMAND]";
  const std::string issue = "quorvane-auth issue [OPTIONS]";
  const std::string verify = "quorvane-auth verify [OPTIONS] [TOKEN]";
  const std::string help = "quorvane-auth help [COMMAND]";
  const std::string keys = "quorvane-auth keys <COMMAND>";
  // The rows follow the order in which a hint is looked for: a near or longer name in the same
  // command, then an option of another command, then none. "--tenant" leads to --tenant-id because
  // it begins that name, and "--max-conn" given to verify leads to an option of serve. For "isue
  // -u alice" the first word is what gets reported, although -u is no top-level option either. An
  // option written with "=" is named up to that sign, so "--tll=SECRET" appears as '--tll'.
  const UsageErrorCase cases[] = {
      {{"verfiy"}, "unexpected argument 'verfiy' found; did you mean 'verify'?", top},
      {{"isue", "-u", "alice"}, "unexpected argument 'isue' found; did you mean 'issue'?", top},
      {{"refesh", "a.b.c"}, "unexpected argument 'refesh' found; did you mean 'refresh'?", top},
      {{"keys", "genrate"}, "unexpected argument 'genrate' found; did you mean 'generate'?", keys},
      {{"keys", "publc"}, "unexpected argument 'publc' found; did you mean 'public'?", keys},
      {{"issue", "--user-idd", "alice"}, "unexpected argument '--user-idd' found; did you mean '--user-id'?", issue},
      {{"issue", "--tll=SECRET"}, "unexpected argument '--tll' found; did you mean '--ttl'?", issue},
      {{"issue", "--tenant=SECRET"}, "unexpected argument '--tenant' found; did you mean '--tenant-id'?", issue},
      {{"issue", "--hlep"}, "unexpected argument '--hlep' found; did you mean '--help'?", issue},
      {{"verify", "--jwsk", "jwks.json"}, "unexpected argument '--jwsk' found; did you mean '--jwks'?", verify},
      {{"verify", "--leway=30"}, "unexpected argument '--leway' found; did you mean '--leeway'?", verify},
      // Help ends a command that takes a token with an error: it is not offered.
      {{"verify", "--hlep"}, "unexpected argument '--hlep' found", verify},
      {{"keys", "rotate", "--fiel", "k"},
       "unexpected argument '--fiel' found; did you mean '--file'?",
       "quorvane-auth keys rotate [OPTIONS] --file <FILE>"},
      // The one flag of the command that the word begins.
      {{"issue", "--not"}, "unexpected argument '--not' found; did you mean '--not-before'?", issue},
      {{"decode", "--js"}, "unexpected argument '--js' found", "quorvane-auth decode [OPTIONS] [TOKEN]"},
      {{"revoke", "--sess", "s"},
       "unexpected argument '--sess' found; did you mean '--session'?",
       "quorvane-auth revoke [OPTIONS] [TOKEN]"},
      // Else the command that has it, or one near it.
      {{"sessions", "--session=x"},
       "unexpected argument '--session' found; '--session' is an option of revoke, not of sessions",
       "quorvane-auth sessions [OPTIONS] --sub <USER>"},
      {{"issue", "--sesion"},
       "unexpected argument '--sesion' found; '--session' is an option of revoke, not of issue",
       issue},
      {{"verify", "--max-conn", "1"},
       "unexpected argument '--max-conn' found; '--max-connections' is an option of serve, not of verify",
       verify},
      {{"keys", "generate", "--file", "k"},
       "unexpected argument '--file' found; '--file' is an option of keys rotate, not of keys generate",
       "quorvane-auth keys generate [OPTIONS]"},
      {{"help", "verfiy"}, "unrecognized subcommand 'verfiy'; did you mean 'verify'?", help},
      {{"help", "keys", "rotat"}, "unrecognized subcommand 'rotat'; did you mean 'rotate'?", help},
      // Nothing is near enough.
      {{"frobnicate"}, "unexpected argument 'frobnicate' found", top},
      {{"issue", "--colour"}, "unexpected argument '--colour' found", issue},
      // A word after a command that takes a token may be a token.
      {{"help", "verify", "eyJhbGciOiJIUzI1NiJ9.e30.c2ln"},
       "unexpected extra argument: verify has no subcommands",
       help},
  };
  for (const auto& error : cases) {
    SCOPED_TRACE(::testing::PrintToString(error.args));
    const Outcome outcome = run_program({.args = error.args});
    EXPECT_EQ(outcome.out, "");
    // The comparison is exact, so the rows without "did you mean" also prove that no hint was
    // added.
    EXPECT_EQ(outcome.err, usage_error(error));
    EXPECT_EQ(outcome.exit_status, 2);
    // The exact comparison already covers the rows as they stand. This states the rule by itself,
    // so that an expected message edited to contain the value after "=" would still fail.
    EXPECT_EQ(outcome.err.find("SECRET"), std::string::npos);
  }
}

TEST(CommandLineEndToEndTest, UsageLinesNameTheProgramAsItWasStarted) {
  // The directory part is dropped: "/opt/tools/qa-renamed" shows as "qa-renamed" in the usage
  // line, and "./qa-renamed" gives the same name in the error below.
  const Outcome help = run_program({.args = {"help", "issue"}, .program_name = "/opt/tools/qa-renamed"});
  // The newlines at both ends make the match cover the whole line, so an extra word or a leftover
  // path before the name would not pass. The rest of the help is left to the test that compares it
  // in full.
  EXPECT_NE(help.out.find("\nUsage: qa-renamed issue [OPTIONS]\n"), std::string::npos) << help.out;

  const Outcome error = run_program({.args = {"bogus"}, .program_name = "./qa-renamed"});
  // The expected text goes through the same helper as the other usage errors, with empty args
  // because it reads just the message and the usage. Help goes to standard output and this error
  // to standard error, so the name is checked on both streams.
  EXPECT_EQ(error.err, usage_error({{}, "unexpected argument 'bogus' found", "qa-renamed [COMMAND]"}));
  EXPECT_EQ(error.exit_status, 2);

  // The version names the command, however it was started.
  EXPECT_EQ(run_program({.args = {"-V"}, .program_name = "qa-renamed"}).out, "quorvane-auth 1.0.0\n");
}

}  // namespace
}  // namespace quorvane::cli::testing
