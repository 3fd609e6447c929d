// The command line as a user meets it: banner and usage, the errors of the
// option scan and the checks that follow it, response files, and where the
// directory argument puts the packet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/expected_text.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"

namespace corvane_test {
namespace {

constexpr int kFailure = 254;

// The banner: the name and version line with the build date ("Dec  3 2026",
// the day blank-padded to two) and time, a notice line, an empty line.
::testing::AssertionResult has_banner(const std::string& err) {
  static const std::regex kBannerRest(
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) [0-9]{4} "
      "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\n"
      "[^\n]+\n"
      "\n");
  const std::string start = kBannerStart;
  if (err.compare(0, start.size(), start) == 0 &&
      std::regex_search(err.begin() + start.size(), err.end(), kBannerRest,
                        std::regex_constants::match_continuous)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no banner at the start of:\n" << err;
}

std::string describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + ", stderr:\n" + r.err;
}

// The line of the summary that starts with prefix, without its "\n".
std::string summary_line(const RunResult& r, const std::string& prefix) {
  const std::string err = r.err_after_banner();
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = err.find('\n', at);
    const std::string line = err.substr(at, end == std::string::npos ? end : end - at);
    if (line.compare(0, prefix.size(), prefix) == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "(no line starting with " + prefix + ")";
}

// The packet path of the "Writing" line.
std::string written_path(const RunResult& r) {
  static const std::regex kWriting("Writing (.*): [^ ]+ -> [^ ]+");
  std::smatch match;
  const std::string line = summary_line(r, "Writing ");
  return std::regex_match(line, match, kWriting) ? match[1].str() : "(bad line: " + line + ")";
}

// Every run that fails does so with one line after the banner, status 254
// and no packet; only a run without arguments prints anything (the usage)
// on standard output. A value the user gave is shown with its control
// bytes escaped, so the line stays one line.
TEST(CommandLine, ErrorsEndTheRunWithOneLine) {
  const std::string long_tag = "ECHO." + std::string(75, 'x');  // 80 characters
  const struct {
    std::vector<std::string> args;  // "{dir}" stands for the scratch directory
    const char* response;           // contents of {dir}/opts, when not nullptr
    std::string message;            // "{dir}" as in args
    const char* out = "";           // standard output
  } kCases[] = {
      // No arguments: the usage, and an empty line for the message.
      {{}, nullptr, "", kUsage},
      {{"-q", "{dir}"}, nullptr, "Bad option: Q"},
      {{"-D2:450/100", "-P2:450/200", "-IG", "{dir}"}, nullptr, "Bad option: G"},
      {{"-D2:450/100", "-P2:450/200", "-Bpx", "{dir}"}, nullptr, "Bad message attr: x"},
      // A line break in the origin would cut the origin line from its address.
      {{"-D2:450/100", "-P2:450/200", "-AECHO", "-Rfoo\rbar", "{dir}"},
       nullptr,
       "Origin holds a line break: foo\\rbar"},
      {{"@{dir}/opts", "{dir}"},
       "-D2:450/100 -P2:450/200 -AECHO \"-RMy BBS\n",
       "Origin holds a line break: My BBS\\n in {dir}/opts, line 1"},
      {{"-P2:450/200", "-D2:450/100", "{dir}"}, nullptr, "Destination address should be the first"},
      {{"-D450/100", "-P200", "{dir}"}, nullptr, "Bad address: 450/100 (option -D)"},
      // Each address error names its option; an empty value says so.
      {{"-D", "-P2:450/200", "{dir}"}, nullptr, "Bad address: (nothing given to -D)"},
      {{"-D2:450/1x0", "-P2:450/200", "{dir}"}, nullptr, "Bad address: 2:450/1x0 (option -D)"},
      {{"-D2:450/100", "-P", "{dir}"}, nullptr, "Bad address: (nothing given to -P)"},
      {{"-D2:450/100", "-P2:450/200", "-O2:450/20x", "{dir}"},
       nullptr,
       "Bad address: 2:450/20x (option -O)"},
      {{"-D2:450/100", "-P2:450/200", "-M", "{dir}"},
       nullptr,
       "Bad address: (nothing given to -M)"},
      {{"-D2:450/100", "-P2:65534/1", "{dir}"}, nullptr, "Bad address: 2:65534/1 (option -P)"},
      // An address is what was typed, all of it, and names one node.
      {{"-D2:450/100", "-P2:450/2OO", "{dir}"}, nullptr, "Bad address: 2:450/2OO (option -P)"},
      {{"-D2:450/100", "-P2:450/200.5.6", "{dir}"},
       nullptr,
       "Bad address: 2:450/200.5.6 (option -P)"},
      {{"-D2:*", "-P2:450/200", "{dir}"}, nullptr, "Bad address: 2:* (option -D)"},
      {{"-D2:450/*", "-P2:450/200", "{dir}"}, nullptr, "Bad address: 2:450/* (option -D)"},
      {{"-D2:450/100", "-P2:450/200", "-M*", "{dir}"}, nullptr, "Bad address: * (option -M)"},
      {{"-D2:450/100", "-P.*", "{dir}"}, nullptr, "Bad address: .* (option -P)"},
      {{"-D2:450/100,2:450/101", "-P2:450/200", "{dir}"},
       nullptr,
       "Bad address: 2:450/100,2:450/101 (option -D)"},
      {{"-D2:450/100", "-P2:450/200", "-A" + long_tag, "{dir}"},
       nullptr,
       "Area tag too long (at most 79 characters): " + long_tag},
      {{"-D2:450/100", "-P2:450/200", "-A" + long_tag + "\n", "{dir}"},
       nullptr,
       "Area tag too long (at most 79 characters): " + long_tag + "\\n"},
      {{"-D2:450/100", "-P2:450/200", "-ABAD TAG", "{dir}"},
       nullptr,
       "Area tag holds a blank or control character: BAD TAG"},
      {{"-D2:450/100", "-P2:450/200", "-AUSERS\x1b[2J", "{dir}"},
       nullptr,
       "Area tag holds a blank or control character: USERS\\x1B[2J"},
      {{"-D2:450/100", "-P2:450/200", "@{dir}/opts", "{dir}"},
       "\"-AUSERS\n",
       "Area tag holds a blank or control character: USERS\\n in {dir}/opts, line 1"},
      {{"-D\x1b]0;title\x07", "-P2:450/200", "{dir}"},
       nullptr,
       "Bad address: \\x1B]0;title\\x07 (option -D)"},
      {{"-D2:450/100", "-P2:450/200", "-Bp\tc", "{dir}"}, nullptr, "Bad message attr: \\t"},
      {{"{dir}"}, nullptr, "Address(es) missing"},
      {{"-D2:450/100", "{dir}"}, nullptr, "Address(es) missing"},
      {{"-P2:450/200", "@{dir}/opts", "{dir}"},
       "-D2:450/100\n",
       "Destination address should be the first"},
      // A net of 0 parses, but counts as missing.
      {{"-D2:0/5", "-P2:450/200", "{dir}"}, nullptr, "Address(es) missing"},
      {{"-D2:450/100", "-P2:0/1", "{dir}"}, nullptr, "Address(es) missing"},
      // The kludge options check their values when they are given.
      {{"-D2:450/100", "-P2:450/200", "-CKOI8-X", "{dir}"},
       nullptr,
       "Unknown character set: KOI8-X"},
      {{"-D2:450/100", "-P2:450/200", "-C", "{dir}"}, nullptr, "Unknown character set: "},
      {{"-D2:450/100", "-P2:450/200", "-Ciso-8859-5", "{dir}"},
       nullptr,
       "Character set name too long (at most 8 characters): iso-8859-5"},
      {{"-D2:450/100", "-P2:450/200", "-CLATIN-1", "-Cwindows-1253", "{dir}"},
       nullptr,
       "Character set name too long (at most 8 characters): windows-1253"},
      {{"-D2:450/100", "-P2:450/200", "-Y2:450/100 1234ABC", "{dir}"},
       nullptr,
       "Bad reply value (address, one blank, 8 hex digits): 2:450/100 1234ABC"},
      {{"-D2:450/100", "-P2:450/200", "-Y450/100 1234ABCD", "{dir}"},
       nullptr,
       "Bad reply value (address, one blank, 8 hex digits): 450/100 1234ABCD"},
      {{"-D2:450/100", "-P2:450/200", "-ZY", "{dir}"},
       nullptr,
       "Bad reply value (address, one blank, 8 hex digits): "},
      {{"@{dir}/opts", "{dir}"},
       "-D2:450/100 -P2:450/200 \"-Y2:450/100 1234abcd 1\"\n",
       "Bad reply value (address, one blank, 8 hex digits): 2:450/100 1234abcd 1 in {dir}/opts, "
       "line 1"},
      // An unclosed quote keeps the line feed, which the message shows escaped.
      {{"@{dir}/opts", "{dir}"},
       "-D2:450/100 -P2:450/200 \"-Y2:450/100 1234ABCD\n",
       "Bad reply value (address, one blank, 8 hex digits): 2:450/100 1234ABCD\\n in {dir}/opts, "
       "line 1"},
      // Unquoted in a response file, the value ends at the blank.
      {{"@{dir}/opts", "{dir}"},
       "-D2:450/100 -P2:450/200 -Y2:450/100 1234ABCD\n",
       "Bad reply value (address, one blank, 8 hex digits): 2:450/100 in {dir}/opts, line 1"},
      // Response files: the system's reason why one cannot be used, and the
      // file and the line of an option it ends the run for.
      {{"@{dir}/missing", "{dir}"}, nullptr, "Can't open {dir}/missing: No such file or directory"},
      {{"@{dir}/mis\nsing\r", "{dir}"},
       nullptr,
       "Can't open {dir}/mis\\nsing\\r: No such file or directory"},
      {{"@", "{dir}"}, nullptr, "Can't open the response file: no name after @"},
      {{"@{dir}", "{dir}"}, nullptr, "Can't read {dir}: Is a directory"},
      {{"@{dir}/opts", "{dir}"},
       "-D2:450/100 -P2:450/200\n-X -I\n",
       "Bad option: - in {dir}/opts, line 2"},
      {{"@{dir}/opts", "{dir}"},
       "-D2:450/100 -P2:450/200\n\n-I -X\n",
       "Bad option: - in {dir}/opts, line 3"},
      {{"@{dir}/opts", "{dir}"},
       "-D2:450/100\r\n-P2:450/1x0 -SHello\r\n",
       "Bad address: 2:450/1x0 (option -P) in {dir}/opts, line 2"},
      {{"@{dir}/opts", "{dir}"},
       "-D2:450/100 -P2:450/200\n-Vsoon -L2\n",
       "Bad flavour: soon in {dir}/opts, line 2"},
      // A text from the file that cannot be converted, once all options
      // are read: the line of its option.
      {{"@{dir}/opts", "{dir}"},
       "-D2:450/100 -P2:450/200\n-EUTF-8 -CLATIN-1\n\"-SPrice 5 \xE2\x82\xAC\"\n",
       "Character U+20AC (\\xE2\\x82\\xAC) in -S cannot be written in LATIN-1 in {dir}/opts, "
       "line 3"},
      {{"-SPrice 5 \xE2\x82\xAC", "@{dir}/opts", "{dir}"},
       "-D2:450/100 -P2:450/200 -EUTF-8 -CLATIN-1\n",
       "Character U+20AC (\\xE2\\x82\\xAC) in -S cannot be written in LATIN-1"},
      // -L: a missing outbound is not taken for a file.
      {{"-D2:450/100", "-P2:450/200", "-L", "{dir}/out"},
       nullptr,
       "Outbound {dir}/out does not exist"},
      {{"-D2:450/100", "-P2:450/200", "-L", "{dir}/opts"},
       "not a directory\n",
       "Outbound {dir}/opts is not a directory"},
      {{"@{dir}/opts", "{dir}"},
       "-D2:450/100\r\nTJohn\r\n",
       "option char expected in {dir}/opts, line 2"},
      {{"-D2:450/100", "@{dir}/opts", "{dir}"},
       "-P2:450/200 -SHello world\n",
       "option char expected in {dir}/opts, line 1"},
  };
  for (const auto& c : kCases) {
    ScratchDir dir;
    const auto expand = [&dir](std::string text) {
      for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) {
        text.replace(at, 5, dir.path());
      }
      return text;
    };
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(expand(arg));
    SCOPED_TRACE(testing::PrintToString(args));
    if (c.response != nullptr) write_file(dir.file("opts"), c.response);
    const std::vector<std::string> before = dir.entries();

    const RunResult r = run_tool(args, {"Body\n"});
    EXPECT_EQ(r.status, kFailure) << describe(r);
    EXPECT_TRUE(has_banner(r.err));
    EXPECT_EQ(r.err_after_banner(), expand(c.message) + "\n");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(dir.entries(), before);
  }
}

// The response file is read after the whole command line, so its options
// win; the text-mode rules hold for it as for the body.
TEST(CommandLine, ResponseFileOverridesTheCommandLine) {
  ScratchDir dir;
  write_file(dir.file("opts"),
             "-P2:450/300 \"-SFrom the file\"\r\n"
             "-Fsysop\r\n"
             "\x1a-SAfter the end\n");
  const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "-SFrom the command line", "-TReader",
                                "@" + dir.file("opts"), dir.path()},
                               {"Body\n"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(summary_line(r, "Writing "), "Writing " + written_path(r) + ": 2:450/300 -> 2:450/100");
  EXPECT_EQ(summary_line(r, "From "), "From sysop (2:450/300) to Reader (2:450/100)");
  EXPECT_EQ(summary_line(r, "Subj: "), "Subj: From the file");
  const std::vector<std::string> names = dir.entries();
  ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
  EXPECT_EQ(names[1], "opts");
  EXPECT_TRUE(is_packet_name(names[0])) << names[0];
  EXPECT_EQ(written_path(r), dir.file(names[0]));
}

// Response files as editors save them: a UTF-8 byte order mark is no text,
// with -E UTF-8 or without -E; a UTF-16 file, and a zero byte that would
// cut a line short, end the run with one line and no packet.
TEST(CommandLine, ResponseFileByteOrderMarksAndZeroBytes) {
  const std::string bom = "\xEF\xBB\xBF";
  {
    ScratchDir dir;
    write_file(dir.file("opts"), bom + "-D2:450/100 -P2:450/200 -EUTF-8 -CCP866 -SПривет\r\n");
    const RunResult r = run_tool({"@" + dir.file("opts"), dir.path()}, {"Body\n"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(summary_line(r, "Subj: "), "Subj: Привет");
  }
  {
    ScratchDir dir;
    write_file(dir.file("opts"), bom + "-D2:450/100 -P2:450/200 -SHi\n");
    const RunResult r = run_tool({"@" + dir.file("opts"), dir.path()}, {"Body\n"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(summary_line(r, "Subj: "), "Subj: Hi");
  }
  std::string utf16le = "\xFF\xFE";
  std::string utf16be = "\xFE\xFF";
  for (const char c : std::string("-D2:450/100 -P2:450/200\r\n")) {
    utf16le += std::string(1, c) + '\0';
    utf16be += '\0' + std::string(1, c);
  }
  const struct {
    std::string contents;
    std::string message;  // "{file}" for the response file's name
  } kRefused[] = {
      {utf16le, "{file} is in UTF-16: save it as UTF-8 or in the system's code page"},
      {utf16be, "{file} is in UTF-16: save it as UTF-8 or in the system's code page"},
      {std::string("-D2:450/100 -P2:450/200\n-Sbefore\0after -X -Aheld\n", 48),
       "Zero byte in {file}, line 2"},
  };
  for (const auto& c : kRefused) {
    ScratchDir dir;
    SCOPED_TRACE(c.message);
    write_file(dir.file("opts"), c.contents);
    const RunResult r = run_tool({"@" + dir.file("opts"), dir.path()}, {"Body\n"});
    EXPECT_EQ(r.status, kFailure) << describe(r);
    std::string message = c.message;
    message.replace(message.find("{file}"), 6, dir.file("opts"));
    EXPECT_EQ(r.err_after_banner(), message + "\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"opts"});
  }
}

// Only the first positional argument may name a response file; the next
// one is the directory, whatever it looks like. Each argument after it is
// ignored with a warning that names it, before the summary.
TEST(CommandLine, PositionalArguments) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // after the two address options
    std::string packet_dir;         // relative to the working directory
    std::string written_prefix;     // of the path in the Writing line
    std::string warnings = "";      // the lines before the summary
  } kCases[] = {
      {"response file, then a directory named with @", {"@a", "@b"}, "@b", "@b/"},
      {"a second @ argument is ignored",
       {"out", "@a"},
       "out",
       "out/",
       "Extra argument @a ignored\n"},
      {"arguments after the directory are ignored",
       {"out", "@b", "ig\x1bnored"},
       "out",
       "out/",
       "Extra argument @b ignored\nExtra argument ig\\x1Bnored ignored\n"},
      // An unquoted subject: its first word is taken for the directory.
      {"the rest of an unquoted value",
       {"-S", "Hello", "world", "out"},
       "Hello",
       "Hello/",
       "Extra argument world ignored\nExtra argument out ignored\n"},
      {"an empty extra argument", {"out", ""}, "out", "out/", "Extra argument  ignored\n"},
      {"one trailing slash goes", {"out/"}, "out", "out/"},
      {"of two trailing slashes one goes", {"out//"}, "out", "out//"},
      {"an empty argument is the working directory", {""}, "", ""},
      {"no argument is the working directory", {}, "", ""},
      {"only a response file", {"@a"}, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir cwd;
    write_file(cwd.file("a"), "\"-SFrom a\"\n");
    for (const char* name : {"@b", "out", "Hello"}) {
      ASSERT_EQ(mkdir(cwd.file(name).c_str(), 0755), 0);
    }
    std::vector<std::string> args = {"-D2:450/100", "-P2:450/200"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options{"Body\n"};
    options.cwd = cwd.path();

    const RunResult r = run_tool(args, options);
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string err = r.err_after_banner();
    EXPECT_EQ(err.substr(0, err.find("Writing ")), c.warnings);
    const std::string path = written_path(r);
    ASSERT_EQ(path.compare(0, c.written_prefix.size(), c.written_prefix), 0) << path;
    const std::string name = path.substr(c.written_prefix.size());
    EXPECT_TRUE(is_packet_name(name)) << path;
    const std::string where = c.packet_dir.empty() ? cwd.path() : cwd.file(c.packet_dir);
    EXPECT_FALSE(read_file(where + "/" + name).empty()) << "no packet at " << where;
    if (c.args.size() > 0 && c.args[0] == "@a") {
      EXPECT_EQ(summary_line(r, "Subj: "), "Subj: From a");
    }
  }
}

// The forms an address may take beyond the bare one: an @domain, which is
// not stored, and trailing blanks. The packet header gets what was typed.
TEST(CommandLine, AddressWithDomainOrTrailingBlanks) {
  using Components = std::vector<unsigned>;  // zone, net, node, point
  const struct {
    std::vector<std::string> args;
    Components orig, dest;
  } kCases[] = {
      {{"-D2:450/100 ", "-P2:450/200"}, {2, 450, 200, 0}, {2, 450, 100, 0}},
      {{"-D2:450/100@fidonet", "-P2:450/200.3@fidonet\t"}, {2, 450, 200, 3}, {2, 450, 100, 0}},
      {{"-D1:2/3.4@othernet  ", "-P5 "}, {1, 2, 5, 0}, {1, 2, 3, 4}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ScratchDir dir;
    std::vector<std::string> args = c.args;
    args.push_back(dir.path());
    const RunResult r = run_tool(args, {"Body\n"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const MadePacket made = read_only_packet(dir.path());
    ASSERT_TRUE(made.ok) << made.error;
    const PacketHeaderFields& h = made.packet.header;
    EXPECT_EQ(Components({h.orig_zone, h.orig_net, h.orig_node, h.orig_point}), c.orig);
    EXPECT_EQ(Components({h.dest_zone, h.dest_net, h.dest_node, h.dest_point}), c.dest);
  }
}

// A subject or name from a robot's input may hold an escape sequence or a
// line break: the summary shows them escaped, one line each, while the
// packet keeps the text as given.
TEST(CommandLine, SummaryShowsUserTextEscaped) {
  ScratchDir dir;
  const std::string subject = "Alert\x1b[2J\nFrom Admin (1:1/1) to All";
  const RunResult r = run_tool(
      {"-D2:450/100", "-P2:450/200", "-S" + subject, "-FBot\x1b]0;x\x07", "-TOps\n", dir.path()},
      {"Body\n"});
  ASSERT_EQ(r.status, 0) << describe(r);
  const MadePacket made = read_only_packet(dir.path());
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(r.err_after_banner(), "Writing " + dir.file(made.name) +
                                      ": 2:450/200 -> 2:450/100\n"
                                      "From Bot\\x1B]0;x\\x07 (2:450/200) to Ops\\n (2:450/100)\n"
                                      "Subj: Alert\\x1B[2J\\nFrom Admin (1:1/1) to All\n"
                                      "Attr: Pvt \n");
  EXPECT_EQ(made.packet.subject, subject);
}

// An argument that starts with "/" is a path, not an option.
TEST(CommandLine, AbsoluteDirectory) {
  for (const char* suffix : {"", "/"}) {
    ScratchDir dir;
    const std::string argument = dir.path() + suffix;
    SCOPED_TRACE(argument);
    const RunResult r =
        run_tool({"-D2:450/100", "-P2:450/200", "-SAbsolute", argument}, {"Body\n"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::vector<std::string> names = dir.entries();
    ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
    EXPECT_TRUE(is_packet_name(names[0])) << names[0];
    EXPECT_EQ(written_path(r), dir.file(names[0]));
  }
}

// A directory argument of only "/" is the root directory, not the working
// directory. The run must not leave anything in the root, so it runs as a
// user who may not write there (nobody, when the tests run as root), in a
// working directory that user may write to: a run that took "/" for the
// working directory would succeed there.
TEST(CommandLine, RootDirectoryStaysTheRoot) {
  const OtherUser user;
  if (!user.unavailable().empty()) GTEST_SKIP() << user.unavailable();
  if (!user.changes_user() && access("/", W_OK) == 0) GTEST_SKIP() << "this user may write into /";
  RunOptions options{"Body\n"};
  user.apply(&options);
  ScratchDir cwd(user.scratch_base());
  ASSERT_EQ(chmod(cwd.path().c_str(), 0777), 0);
  options.cwd = cwd.path();

  const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "/"}, options);
  EXPECT_EQ(r.status, kFailure) << describe(r);
  EXPECT_TRUE(cwd.entries().empty()) << testing::PrintToString(cwd.entries());
  static const std::regex kRootError("Can't create packet /[0-9A-F]{8}\\.PKT: Permission denied\n");
  EXPECT_TRUE(std::regex_match(r.err_after_banner(), kRootError)) << r.err;
}

// An outbound that is there, behind a directory the run may not search,
// is not called missing: the line says what stands in the way.
TEST(Cli, AnOutboundOutOfReachIsNotCalledMissing) {
  const OtherUser user;
  if (!user.unavailable().empty()) GTEST_SKIP() << user.unavailable();
  ScratchDir dir(user.scratch_base());
  const std::string outbound = dir.file("locked/out");
  ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(outbound.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // As root the run is nobody's, whom 0700 keeps out; else the owner's
  // bits do.
  if (!user.changes_user()) {
    ASSERT_EQ(chmod(dir.file("locked").c_str(), 0), 0);
  }
  RunOptions options{"Body\n"};
  user.apply(&options);
  const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "-L", outbound}, options);
  ASSERT_EQ(chmod(dir.file("locked").c_str(), 0700), 0);
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.err_after_banner(), "Can't reach outbound " + outbound + ": Permission denied\n");
  EXPECT_EQ(list_directory(outbound), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane_test
