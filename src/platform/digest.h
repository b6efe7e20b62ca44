// SHA-256 (FIPS 180-4), written as 64 lowercase hexadecimal digits. OpenSSL's libcrypto on
// Linux, BCrypt on Windows. Stateless functions, safe from any thread; a Sha256 object is
// used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace zevu {

// Incremental digest, for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Returns the digest as 64 lowercase hex digits; the object is then spent.
  std::string finishHex();

 private:
  struct State;
  State* state_;
};

// Returns the SHA-256 of bytes (the empty sequence included) as 64 lowercase hex digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace zevu
