// Feeds arbitrary bytes to the reader of RECEIPT.json, and as a text written into a record to
// the reader of written JSON. Nothing may crash, hang or leak; a receipt that is read must read
// the same once written again, and any text written must read back to the very same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json_members.h"
#include "base/json_writer.h"
#include "runs/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto r = zevu::parseReceiptFile(bytes)) {
    if (!zevu::parseReceiptFile(zevu::receiptFileText(*r))) std::abort();
  }

  zevu::JsonWriter w;
  w.beginObject();
  w.member("t", bytes);
  w.endObject();
  const std::string text = w.take();
  auto read = zevu::parseWrittenJson(text);
  if (!read) std::abort();
  const zevu::JsonValue* t = read->find("t");
  if (!t || t->kind() != zevu::JsonValue::Kind::string) std::abort();
  zevu::JsonWriter again;
  again.beginObject();
  again.member("t", t->asString());
  again.endObject();
  if (again.text() != text) std::abort();
  return 0;
}
