// Test support: an environment variable set (or unset) for the length of a scope, its old
// value put back afterwards. The process environment is shared, so tests that use it run one
// at a time within the binary.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace zevu::test_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), saved_(getEnv(name_)) {
    EXPECT_TRUE(value ? setEnv(name_, *value) : unsetEnv(name_));
  }
  ~ScopedEnv() { EXPECT_TRUE(saved_ ? setEnv(name_, *saved_) : unsetEnv(name_)); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace zevu::test_support
