#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace zevu {

std::string systemErrorText(unsigned long code) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return errorPhrase(text ? text : "unknown error");
}

std::string lastSystemErrorText() { return systemErrorText(static_cast<unsigned long>(errno)); }

}  // namespace zevu
