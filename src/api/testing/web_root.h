// Test support: a small web directory in a fresh temporary folder, removed when the object is
// destroyed. Belongs to one test.
#pragma once

#include <filesystem>
#include <string_view>

namespace zevu::api::test_support {

class WebRoot {
 public:
  WebRoot();
  ~WebRoot();
  WebRoot(const WebRoot&) = delete;
  WebRoot& operator=(const WebRoot&) = delete;

  // Writes content to the file at relative slash-separated path, creating its folders.
  void write(std::string_view path, std::string_view content) const;
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path base_;  // the temporary folder; root_ is "web" inside it
  std::filesystem::path root_;
};

}  // namespace zevu::api::test_support
