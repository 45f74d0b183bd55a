// Windows command lines. A program started by the system gets its arguments as one command line
// text (as on Windows); on Linux the text is split into argv[1..] by the rules Windows programs
// use to split theirs, and never by a shell: blanks (space, tab) separate arguments outside
// quotation marks; a quotation mark opens or closes a quoted part; 2n backslashes before a
// quotation mark stand for n backslashes and the mark is a delimiter, 2n+1 for n backslashes and
// a literal quotation mark; backslashes elsewhere are literal; "" inside a quoted part is a
// literal quotation mark. Every other character (; | $ ` & < > ...) is literal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a command line into its arguments (the whole text is arguments: no program name first).
std::vector<std::string> SplitWindowsCommandLine(std::string_view commandLine);

// The text to put between the quotation marks of a "%s" field so that the field reads back as
// `arg` exactly: a quotation mark gets a backslash before it, and backslashes before a quotation
// mark or at the end are doubled.
std::string EscapeWindowsArgument(std::string_view arg);

// `arg` as one quoted field: "\"" + EscapeWindowsArgument(arg) + "\"".
std::string QuoteWindowsArgument(std::string_view arg);

}  // namespace platform
