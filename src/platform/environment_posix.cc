/*
 * Answers environment queries through the C library and the file system: variables through
 * environ, getenv, setenv and unsetenv, the executable through /proc/self/exe, and the working
 * directory through getcwd. Program lookup walks only absolute PATH entries and checks each
 * candidate as an executable file. The link and directory buffers start at PATH_MAX and double
 * until the answer fits.
 */
#include "platform/environment.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

extern char** environ;

namespace zevu {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a program counts. Directories are refused first because
  // access grants X_OK on a directory that can be searched.
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink writes no terminator and fills the whole buffer when the target may be longer. Only
    // a count below the buffer size proves the path is complete; a count equal to the size doubles
    // the buffer and reads again.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> currentDirectory() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    // Only ERANGE means the buffer was too small; any other error ends the lookup.
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> homeDirectory() {
  auto home = getEnv("HOME");
  if (!home || home->empty()) return fail("$HOME is not defined");
  return *home;
}

std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  std::string path = getEnv("PATH").value_or("");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty or relative entry would find programs relative to whatever the working directory
    // is; a program planted there must not be taken for the one meant.
    if (!dir.empty() && dir[0] == '/') {
      // A trailing slash is not doubled: both "/usr/bin/" and "/usr/bin" give "/usr/bin/name".
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

const char* pathSeparator() { return "/"; }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

Status setEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return fail("set " + name + ": " + lastSystemErrorText());
  }
  return {};
}

Status unsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return fail("unset " + name + ": " + lastSystemErrorText());
  return {};
}

}  // namespace zevu
