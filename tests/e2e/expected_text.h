// What the tool prints outside a run, written out here on its own so that
// a change to the program's text shows as a failing test: the usage, the
// start of the banner and the version line.
#ifndef TESTS_E2E_EXPECTED_TEXT_H_
#define TESTS_E2E_EXPECTED_TEXT_H_

namespace corvane_test {

// The usage on standard output: 29 lines.
inline constexpr char kUsage[] =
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

constexpr int count_lines(const char* text) {
  int lines = 0;
  for (; *text != '\0'; ++text) lines += *text == '\n';
  return lines;
}
static_assert(count_lines(kUsage) == 31, "the usage has 31 lines");

// The first line of the banner on standard error up to the build date.
inline constexpr char kBannerStart[] = "Corvane - FTN type 2+ packets maker ver. 1.7, ";

// The answer to --version on standard output.
inline constexpr char kVersionLine[] = "Corvane 1.7\n";

}  // namespace corvane_test

#endif  // TESTS_E2E_EXPECTED_TEXT_H_
