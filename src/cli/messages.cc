// messages.cc - quoting names that a terminal would misprint, and the one
// form of an error line.
#include "cli/messages.h"

#include <cstdio>

namespace vexm::cli {

namespace {

// Quotes names that hold control bytes, so that a newline in a name cannot split a row or message
// in two.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string printableName(const std::string& name) {
  bool plain = true;
  for (unsigned char c : name) {
    if (isControl(c)) plain = false;
  }
  // Quotes and backslashes alone do not trigger quoting: a'b comes back unchanged, while a'b
  // followed by a tab becomes 'a\'b\t'.
  if (plain) return name;
  std::string out = "'";
  for (unsigned char c : name) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      default:
        if (isControl(c)) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
          // Bytes from 0x80 up pass through unchanged, which keeps UTF-8 names readable.
          out += static_cast<char>(c);
        }
    }
  }
  return out + "'";
}

void reportError(const std::string& file, const char* reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "vexm: %s: %s\n", printableName(file).c_str(), reason);
}

}  // namespace vexm::cli
