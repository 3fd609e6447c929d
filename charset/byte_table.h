// A faster converter into a single-byte set, for a source that is UTF-8
// or a single-byte set itself: a table of what the host converter makes of
// each character, built once when the conversion is opened. UTF-8's one-
// and two-byte forms are looked up in one loop and one table; long ASCII
// runs the conversion copies around any converter itself.
//
// It gives exactly the host converter's result for any whole text: the
// same bytes, the same failures at the same characters. The table holds
// only characters the host converts into one byte with no state carried
// from one character to the next, checked on the host at build time; any
// other input (a character not in the table, bytes that are no character,
// a character cut short) goes to the host converter itself, from where it
// starts.
#ifndef CHARSET_BYTE_TABLE_H_
#define CHARSET_BYTE_TABLE_H_

#include <memory>
#include <string>

#include "platform/convert.h"

namespace corvane {

// Returns a table converter that takes host over, when the sets from and to
// (the host's names; source_is_utf8 when from is the host's UTF-8) suit
// one, and sets *table_built; else returns host as it is.
std::unique_ptr<platform::Converter> with_byte_table(std::unique_ptr<platform::Converter> host,
                                                     const std::string& from, const std::string& to,
                                                     bool source_is_utf8,
                                                     bool* table_built = nullptr);

}  // namespace corvane

#endif  // CHARSET_BYTE_TABLE_H_
