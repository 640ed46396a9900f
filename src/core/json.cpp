#include "core/json.h"

#include "core/text.h"

namespace zcb {

json parseJSON(std::string_view text) {
  // Validating first keeps the common, valid case free of a copy.
  if (isValidUTF8(text)) return json::parse(text, nullptr, /*allow_exceptions=*/false);
  return json::parse(toValidUTF8(text), nullptr, /*allow_exceptions=*/false);
}

const json* findMember(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (const auto exact = object.find(key); exact != object.end()) return &*exact;
  for (const auto& [name, value] : object.items()) {
    if (equalFoldASCII(name, key)) return &value;
  }
  return nullptr;
}

bool readText(const json& object, std::string_view key, std::string& into) {
  into.clear();
  const json* value = findMember(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  into = value->get<std::string>();
  return true;
}

}  // namespace zcb
