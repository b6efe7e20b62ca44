#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace zevu {

std::string systemErrorText(unsigned long code) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  std::string out = text ? text : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      (out.size() < 2 || out[1] < 'A' || out[1] > 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

std::string lastSystemErrorText() { return systemErrorText(static_cast<unsigned long>(errno)); }

}  // namespace zevu
