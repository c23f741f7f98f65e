// messages.cc - quoting names that a terminal would misprint, the one form
// of an error line, and the one wording of a failure's reason.
#include "cli/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexm::cli {

namespace {

// Takes an unsigned char because, where plain char is signed, the bytes of a UTF-8 name from 0x80
// up would be negative, pass the test below 0x20 and count as control characters.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string printableName(const std::string& name) {
  bool plain = true;
  for (unsigned char c : name) {
    if (isControl(c)) plain = false;
  }
  // Quotes and backslashes alone do not cause quoting: a'b comes back as it is, while a'b followed
  // by a newline becomes 'a\'b\n'.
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
          // Four characters and the terminating null, as in \x1b for byte 0x1B.
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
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

std::string failureReason(vexm_status status, int systemError) {
  // Tested first, since the general system error branch below would return without naming the
  // folder.
  if (status == VEXM_ERROR_TEMPORARY_FILE) {
    const char* dir = std::getenv("TMPDIR");
    std::string reason = "cannot use a temporary file in ";
    // An empty TMPDIR counts as unset.
    reason += printableName(dir != nullptr && *dir != '\0' ? dir : "/tmp");
    if (systemError != 0) reason += std::string(": ") + std::strerror(systemError);
    return reason;
  }
  if (status == VEXM_ERROR_MEMORY) return std::strerror(ENOMEM);
  if (systemError != 0 && status != VEXM_ERROR_CORRUPT && status != VEXM_ERROR_LIMIT) {
    return std::strerror(systemError);
  }
  // Also reached with systemError 0, where strerror would have no error to describe.
  return vexm_status_message(status);
}

}  // namespace vexm::cli
