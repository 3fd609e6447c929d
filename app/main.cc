// corvane: builds one FTN type 2+ packet holding one message, netmail or
// echomail, from options and a body read from standard input.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/version.h"
#include "charset/charset.h"
#include "options/options.h"
#include "outbound/attach.h"
#include "outbound/outbound.h"
#include "packet/packet.h"
#include "packet/packet_file.h"
#include "platform/platform.h"

#ifndef CORVANE_BUILD_DATE
#define CORVANE_BUILD_DATE __DATE__
#endif
#ifndef CORVANE_BUILD_TIME
#define CORVANE_BUILD_TIME __TIME__
#endif

namespace corvane {
namespace {

constexpr const char* kUsage =
    "Usage: Corvane [params] [@respfile] [path to PKT] [< file to post]\n"
    "Parameters (all may be used in response file):\n"
    "     -D<addr>        packet destination address\n"
    "             should be used first, which allows other addresses to be shortened\n"
    "     -P<addr>        packet originating address\n"
    "     -O<addr>        message originating address, defaults to packet orig\n"
    "     -M<addr>        message destination address, defaults to packet dest\n"
    "     -T<name>        to field, defaults to 'All'\n"
    "     -F<name>        from field, defaults to 'Corvane'\n"
    "     -S<name>        subject, defaults to ''\n"
    "     -A<tag>         areatag, defaults to none\n"
    "     -R<origin>      origin, defaults to\n"
    "              ' ***** Automatically posted message ***** '\n"
    "     -W<password>    packet password\n"
    "     -B<attrchars>   message attributes (PCFRA: Private, Crash, File, RRQ, ARQ)\n"
    "             defaults to P in netmail, none in echo\n"
    "     -I              force INTL kludge generation\n"
    "     -X              do not use tearline\n"
    "     -C<charset>     write CHRS kludge for charset (LATIN-1, CP866, UTF-8, ...)\n"
    "     -E<charset>     texts and body are given in charset, written in the -C one\n"
    "     -Z              write TZUTC kludge with the local offset from UTC\n"
    "     -Y<msgid>       write REPLY kludge, msgid is '<addr> <8 hex digits>'\n"
    "     -N<file>        serial record, defaults to .corvane-serial in the PKT path\n"
    "             Share one record among the directories one tosser reads.\n"
    "             Each record keeps only its own MSGID serials apart.\n"
    "     -L<zone>        path is a mailer's outbound (BinkleyTerm style) for zone,\n"
    "             defaults to the zone of -P; the mailer sends the packet to -D\n"
    "     -V<flavour>     flow flavour with -L: normal, crash, hold, direct, immediate\n"
    "             defaults to crash with -BC, else normal\n"
    "     -K<seconds>     wait up to seconds (0 to 3600) for a busy link or a locked\n"
    "             serial record, defaults to 60; then exit with status 75\n";

void print_banner() {
  std::fprintf(stderr,
               "%s - FTN type 2+ packets maker ver. %s, %s %s\n"
               "Copyright (c) the Corvane developers. Free software, without warranty.\n\n",
               kProgramName, kVersion, CORVANE_BUILD_DATE, CORVANE_BUILD_TIME);
}

// What an argument of exactly "--help" or "--version" asks for; the first
// such argument wins. They are looked for before the option scan, so that
// either works whatever else the command line holds.
enum class InfoRequest { kNone, kHelp, kVersion };

InfoRequest find_info_request(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return InfoRequest::kHelp;
    if (std::strcmp(argv[i], "--version") == 0) return InfoRequest::kVersion;
  }
  return InfoRequest::kNone;
}

// Standard output is block-buffered when it is not a terminal, so a failed
// write shows only when the buffer is flushed; checked here, it cannot pass
// for success at exit.
void flush_stdout() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    fatal_error(kExitFailure, "Can't write standard output: %s",
                std::strerror(errno != 0 ? errno : EIO));
  }
}

// An argument that the host's encoding cannot hold would reach the packet
// as a look-alike, or, on Windows, as a quote that splits it into options.
// With texts_from_wide (-E), a text option's value is taken from the wide
// command line instead, and its argument is let through.
void check_arguments(const std::vector<platform::WideArgument>& wide, bool texts_from_wide) {
  const int index = refused_argument(wide, platform::host_rules().option_chars, texts_from_wide);
  if (index == 0) return;
  const std::uint32_t unmapped = wide[static_cast<std::size_t>(index)].unmapped;
  char character[16];
  std::snprintf(character, sizeof character, unmapped > 0xFFFF ? "\\U%08X" : "\\u%04X",
                static_cast<unsigned>(unmapped));
  fatal_error(kExitFailure, "Argument %d holds a character the ANSI code page cannot hold: %s",
              index, character);
}

void collect_options(Settings* settings, int* argc, char** argv,
                     const std::vector<platform::WideArgument>& wide) {
  const OptionHandler handler = [settings](char letter, const char* value) {
    handle_option(settings, letter, value);
  };
  *argc = scan_command_line(*argc, argv, platform::host_rules().option_chars, handler);
  take_wide_texts(settings, wide, platform::host_rules().option_chars);
  if (*argc > 1 && argv[1][0] == '@') {
    const char* name = argv[1] + 1;
    scan_response_file(name, handler);
    for (int i = 1; i < *argc; ++i) argv[i] = argv[i + 1];
    --*argc;
  }
}

void finish_settings(Settings* settings, int argc, char** argv) {
  if (settings->pkt_dest.net == 0 || settings->pkt_orig.net == 0) {
    fatal_error(kExitFailure, "Address(es) missing");
  }
  if (settings->flavour_given && !settings->use_outbound) {
    fatal_error(kExitFailure, "Flavour (-V) needs an outbound (-L)");
  }
  if (argc > 1) {
    settings->packet_dir = argv[1];
    strip_trailing_separator(&settings->packet_dir, platform::host_rules());
    if (names_device(settings->packet_dir, platform::host_rules())) {
      fatal_error(kExitFailure, "Packet directory %s is a device name, not a directory",
                  printable(settings->packet_dir).c_str());
    }
  }
  // Most often the rest of a value that was not quoted ("-S Hello world"):
  // the run goes on, but says what it leaves out.
  for (int i = 2; i < argc; ++i) warning("Extra argument %s ignored", printable(argv[i]).c_str());
}

// With -L, a netmail with the File attribute has the mailer send the files
// that its subject names, as given and before any cut. Each is checked
// before anything is written; the packet's subject becomes their names.
std::vector<AttachedFile> take_attached_files(const Settings& settings, Message* message) {
  if (is_echomail(*message)) {
    fatal_error(kExitFailure, "File attach (-BF) with -A and -L: files travel with netmail only");
  }
  const std::string subject = settings.given_subject.value_or("");
  // A converted name would no longer name the file; ASCII is the same in
  // every set.
  if (settings.converted) {
    for (const char c : subject) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        fatal_error_with_text(kExitFailure, "Can't attach ", subject, message->given_utf8.subject,
                              ": with -E the files' names must be ASCII");
      }
    }
  }
  std::vector<AttachedFile> files;
  std::string error;
  bool good = parse_attach_subject(subject, platform::host_rules(), &files, &error);
  for (std::size_t i = 0; good && i < files.size(); ++i)
    good = check_attached_file(&files[i], &error);
  std::string names;
  if (!good || !attach_subject(files, &names, &error))
    fatal_error(kExitFailure, "%s", error.c_str());
  message->subject = names;
  if (message->given.has_value()) message->given->subject = names;
  message->given_utf8.subject.reset();  // file names, in the system's own form
  return files;
}

// The dates are local times: a TZ that the host cannot read is said once,
// and the system's own zone is used, rather than UTC taken silently.
void check_time_zone() {
  const std::string tz = platform::time_zone_not_understood();
  if (!tz.empty()) {
    warning("TZ=%s is not understood here; using the system's time zone", printable(tz).c_str());
  }
}

// Hands the message to the mailer through its outbound (-L), or writes it
// into the packet directory; body_conversion, when not null, converts the
// body on its way in.
int post(const Settings& settings, Conversion* body_conversion) {
  Message message = make_message(settings);
  if (settings.use_outbound) {
    OutboundRequest request;
    request.directory = settings.packet_dir;
    request.own_zone = settings.outbound_zone;
    request.flavour_given = settings.flavour_given;
    request.flavour = settings.flavour;
    request.record_path = settings.serial_record;
    request.body_conversion = body_conversion;
    request.wait_seconds = settings.wait_seconds;
    if ((message.attributes & kAttrFileAttached) != 0) {
      request.files = take_attached_files(settings, &message);
    }
    return write_to_outbound(message, request, std::time(nullptr), platform::standard_input());
  }
  return write_packet(message, settings.packet_dir, settings.serial_record, std::time(nullptr),
                      platform::standard_input(), platform::host_file_system(), body_conversion,
                      nullptr, settings.wait_seconds);
}

int run(int argc, char** argv, const std::vector<platform::WideArgument>& wide) {
  print_banner();
  // Whether a text option's argument may stay depends on -E, known once
  // the options are read.
  check_arguments(wide, true);
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    fatal_error(kExitFailure, "%s", "");
  }
  switch (find_info_request(argc, argv)) {
    case InfoRequest::kHelp:
      std::fputs(kUsage, stdout);
      flush_stdout();
      return kExitOk;
    case InfoRequest::kVersion:
      std::printf("%s %s\n", kProgramName, kVersion);
      flush_stdout();
      return kExitOk;
    case InfoRequest::kNone:
      break;
  }
  static Settings settings;
  collect_options(&settings, &argc, argv, wide);
  check_arguments(wide, !settings.text_charset.empty());
  finish_settings(&settings, argc, argv);
  check_time_zone();
  const std::unique_ptr<Conversion> conversion = convert_texts(&settings);
  return post(settings, conversion.get());
}

}  // namespace

int program_main(int argc, char** argv, const std::vector<platform::WideArgument>& wide) {
  try {
    return run(argc, argv, wide);
  } catch (const FatalError& error) {
    return error.status;
  } catch (const std::exception& error) {
    // Out of memory and the like: one line and the failure status, after
    // the unfinished packet was removed on the way here.
    std::fprintf(stderr, "%s\n", error.what());
    return kExitFailure;
  }
}

}  // namespace corvane
