#include "platform/standard_streams.h"

#include "platform/handle_win32.h"

namespace zevu {
namespace {

// WriteFile on the raw handle: the C runtime's text mode would turn "\n" into "\r\n".
Status writeTo(DWORD which, std::string_view bytes) {
  if (Status st = writeAll(GetStdHandle(which), bytes); !st) return wrapError("write", st.error());
  return {};
}

}  // namespace

Status writeStandardOutput(std::string_view bytes) { return writeTo(STD_OUTPUT_HANDLE, bytes); }

Status writeStandardError(std::string_view bytes) { return writeTo(STD_ERROR_HANDLE, bytes); }

Result<std::string> readStandardInput() {
  std::string out;
  if (Status st = readToEnd(GetStdHandle(STD_INPUT_HANDLE), out); !st) {
    return wrapError("read standard input", st.error());
  }
  return out;
}

}  // namespace zevu
