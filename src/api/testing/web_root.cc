/*
 * Gives each test a fresh temporary directory holding a "web" subdirectory to serve, with a
 * secret.txt beside it and outside it. write places files under the web directory and makes their
 * parent directories as needed. Destruction removes the whole tree.
 */
#include "api/testing/web_root.h"

#include <atomic>
#include <fstream>
#include <random>
#include <string>

namespace zevu::api::test_support {

namespace fs = std::filesystem;

WebRoot::WebRoot() {
  static std::atomic<int> counter = 0;
  std::random_device random;
  // The process-wide counter keeps two roots in one process apart even when the random number
  // repeats.
  base_ = fs::temp_directory_path() /
          ("zevu-web-" + std::to_string(random()) + "-" + std::to_string(counter++));
  root_ = base_ / "web";
  fs::create_directories(root_);
  // A file beside the root that no request may reach.
  std::ofstream(base_ / "secret.txt", std::ios::binary) << "secret";
}

WebRoot::~WebRoot() {
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  fs::remove_all(base_, ec);
}

void WebRoot::write(std::string_view path, std::string_view content) const {
  fs::path file =
      root_ / fs::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

}  // namespace zevu::api::test_support
