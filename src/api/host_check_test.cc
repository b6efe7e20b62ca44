#include "api/host_check.h"

#include <gtest/gtest.h>

namespace zevu::api {
namespace {

struct Case {
  std::string_view text;
  bool want;
};

TEST(HostCheck, SafeHost) {
  const Case cases[] = {
      {"LOCALHOST:80", true},
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1:80", true},
      {"127.9.9.9", true},
      {"[::1]:80", true},
      {"[::1]", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]:8080", true},
      {"0:0:0:0:0:0:0:1", true},
      {"192.168.1.10:80", false},
      {"0.0.0.0:80", false},
      {"::", false},
      {"", false},
      {":80", false},
      {"fe80::1%1", false},
      {"[::1%1]:80", false},
      {"::ffff:10.0.0.1", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example:80", false},
      {"127.1", false},
      {"127.0.0.01", false},
      {"127.0.0.256", false},
      {"example.com", false},
      {"::2", false},
      {"1::1:2:3:4:5:6:7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeHost(c.text), c.want) << c.text;
}

TEST(HostCheck, LoopbackListen) {
  const Case cases[] = {
      {"127.0.0.1:0", true},
      {"localhost:0", true},
      {"[::1]:0", true},
      {"127.8.9.10:0", true},
      {"[::ffff:127.0.0.1]:0", true},
      {"0.0.0.0:0", false},
      {":0", false},
      {"192.168.1.5:0", false},
      {"127.0.0.1", false},
      {"LOCALHOST:0", false},
      {"::1", false},
      {"::1:0", false},
      {"[::1]", false},
      {"[::1:0", false},
      {"::1]:0", false},
      {"[[::1]]:0", false},
      {"[fe80::1%1]:0", false},
      {"[::]:0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackListen(c.text), c.want) << c.text;
}

TEST(HostCheck, IpLiterals) {
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"::1", true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true},
      {"::FFFF:127.1.2.3", true},
      {"::ffff:7f00:1", true},
      {"126.0.0.1", false},
      {"127.0.0", false},
      {"127.0.0.1.", false},
      {"1.2.3.4.5", false},
      {"::1::", false},
      {"12345::1", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7::8", false},
      {":::1", false},
      {"::1:", false},
      {"::127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackIp(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zevu::api
