/*
 * Answers the same queries through the wide-character Windows API, converting between UTF-16 and
 * UTF-8 with widen and narrow. Program lookup splits PATH and PATHEXT on ';' and keeps only
 * absolute PATH entries. Each file name is then tried with the PATHEXT extensions in their listed
 * order.
 */
#include "platform/environment.h"

#include <windows.h>

#include <shellapi.h>

#include "base/text.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace zevu {
namespace {

bool existsNotDirectory(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(';', start);
    // Quotes around a whole entry are dropped and empty entries are skipped: "C:\a b";;C:\c gives
    // C:\a b and C:\c.
    std::string item = text.substr(start, end == std::string::npos ? end : end - start);
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
      item = item.substr(1, item.size() - 2);
    }
    if (!item.empty()) out.push_back(item);
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::vector<std::string> executableExtensions() {
  std::string pathext = getEnv("PATHEXT").value_or("");
  std::vector<std::string> exts;
  for (const auto& e : splitList(pathext)) {
    // Entries that do not start with a dot are dropped and the rest are lowercased, so ".EXE"
    // matches as ".exe". splitList yields no empty entry, so e[0] exists.
    if (e[0] == '.') exts.push_back(asciiLower(e));
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

bool hasListedExtension(const std::string& file, const std::vector<std::string>& exts) {
  // The last dot or separator decides: in C:\a.b\prog that is the backslash, so the final name has
  // no extension.
  std::size_t dot = file.find_last_of(".\\/");
  if (dot == std::string::npos || file[dot] != '.') return false;
  std::string ext = asciiLower(file.substr(dot));
  for (const auto& e : exts) {
    if (e == ext) return true;
  }
  return false;
}

// The file itself when it already carries an executable extension, else the first of file
// plus each extension that exists.
std::optional<std::string> findExecutable(const std::string& file,
                                          const std::vector<std::string>& exts) {
  if (hasListedExtension(file, exts) && existsNotDirectory(widen(file))) return file;
  for (const auto& e : exts) {
    if (existsNotDirectory(widen(file + e))) return file + e;
  }
  return std::nullopt;
}

bool isAbsolute(const std::string& path) {
  // A path is absolute with a drive letter followed by a separator, or with two leading
  // separators. Forms such as C:foo and \foo depend on the current drive or its directory, so they
  // count as relative.
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
         (path[1] == '\\' || path[1] == '/');
}

}  // namespace

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p;) {
    std::wstring_view entry(p);
    out.push_back(narrow(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // A variable set to the empty value also returns 0, so the last error is cleared first and
    // only ERROR_ENVVAR_NOT_FOUND means unset.
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    // When the buffer is too small, the call returns the size needed, terminator included. For a
    // 300-character value the first call returns 301 against 256, and the second returns 300.
    value.resize(n);
  }
}

std::optional<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> currentDirectory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  // The first call gives the size including its terminator and the second gives the length without
  // it. If the directory grew in between, the length is not below the buffer size and there is no
  // answer.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  return narrow(buf);
}

Result<std::string> homeDirectory() {
  auto home = getEnv("USERPROFILE");
  if (!home || home->empty()) return fail("%userprofile% is not defined");
  return *home;
}

std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<std::string> exts = executableExtensions();
  if (name.find_first_of(":\\/") != std::string::npos) {
    if (auto found = findExecutable(name, exts)) return found;
    // Windows starts a file named with its folder whatever its name; a file without any
    // extension is taken as it is, but only after the PATHEXT names beside it, which cmd.exe
    // would run for the same name (npm's "codex" script stands beside its "codex.cmd").
    std::size_t last = name.find_last_of(".\\/:");
    // The name holds one of ":\/", so last is always found. A dot there means the final name
    // carries an extension outside PATHEXT, as notes.txt does, and it is refused.
    if (name[last] != '.' && existsNotDirectory(widen(name))) return name;
    return std::nullopt;
  }
  // Windows itself would try the working directory first; a program planted there must not be
  // taken for the one meant, so only absolute PATH entries count.
  for (const auto& dir : splitList(getEnv("PATH").value_or(""))) {
    if (!isAbsolute(dir)) continue;
    std::string base = dir;
    // With the default extensions, C:\tools and codex try C:\tools\codex.com, then .exe, .bat and
    // .cmd.
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    if (auto found = findExecutable(base + name, exts)) return found;
  }
  return std::nullopt;
}

const char* pathSeparator() { return "\\"; }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  // If the command line cannot be split, argv is returned as given.
  if (!wargv) return std::vector<std::string>(argv, argv + argc);
  for (int i = 0; i < n; ++i) out.push_back(narrow(wargv[i]));
  LocalFree(wargv);
  return out;
}

Status setEnv(const std::string& name, const std::string& value) {
  if (!SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) {
    return fail("set " + name + ": " + lastSystemErrorText());
  }
  return {};
}

Status unsetEnv(const std::string& name) {
  if (!SetEnvironmentVariableW(widen(name).c_str(), nullptr) &&
      GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return fail("unset " + name + ": " + lastSystemErrorText());
  }
  return {};
}

}  // namespace zevu
