// The syntax of connection strings: a list of key=value attributes separated
// by ";". A value may be quoted with "...", '...' (a doubled quote stands for
// one) or, as ODBC writes it, {...} (with "}}" for "}"); a quoted value runs
// to its closing quote, ";" inside included. All functions here are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelin {

struct TAttribute {
  std::string_view key;    // as written, blanks included
  std::string_view value;  // everything after the "=", quotes included
  bool has_equals = false;
  char quote = 0;                // the opening quote of the value, 0 if unquoted
  std::string_view inner;        // the quoted text, still escaped
  std::string_view after_quote;  // text between the closing quote and the ";"
  bool closed = false;           // the quote was closed
};

// `quotes` are the characters that open a quoted value.
std::vector<TAttribute> SplitAttributes(std::string_view text, std::string_view quotes = "\"'{");

// The text without the blanks (spaces, tabs) around it.
std::string_view TrimBlanks(std::string_view text);

// The key without surrounding blanks, lower-cased.
std::string NormalizedKey(std::string_view key);

// Keys whose values are secrets: every key holding "pwd", "password" or
// "secret" in any case (TLSKEYPWD, KeystoreSecret), and ClientKey, which
// may carry a key file's password.
bool IsPasswordKey(std::string_view key);

// The text with the value of every password attribute replaced by a fixed
// run of asterisks (its own quotes and all), also inside quoted values that
// hold attributes of their own. A value counts as a password when it is one
// as ADO reads quotes or as ODBC does (braces only), so no reading of the
// string finds a password byte in the log. Every other byte stays as it
// stands, the quotes that delimit a value around a password included (as
// the program reads the string: with a Provider, the quotes of the values it
// unescapes; braces always).
std::string MaskPasswords(std::string_view text);
inline constexpr std::string_view kPasswordMask = "********";

// The ODBC connection string for an ADO connection string: unchanged when it
// names no Provider; for the OLE DB provider for ODBC (MSDASQL, any version)
// without that attribute, with the provider's own keywords mapped onto ODBC's.
// nullopt for any other provider.
std::optional<std::string> OdbcConnectionString(std::string_view ado);

// Unescapes a quoted value's inner text (doubled quote, or "}}" for braces).
std::string Unescape(std::string_view inner, char quote);

}  // namespace korvelin
