#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/text.h"
#include "platform/system.h"

namespace zcb {

namespace {

// Below this a literal costs the lexer less than the detour around it.
constexpr std::size_t defaultLongString = 4096;

// A long string value taken out of the text: [begin, end) holds the literal
// with its quotes.
struct cutString {
  std::size_t begin;
  std::size_t end;
  bool escaped;
};

bool hasControlByte(std::string_view text) {
  // Eight bytes at a time: a byte below 0x20 leaves a borrow in its top bit.
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  std::size_t i = 0;
  std::uint64_t found = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    found |= (word - ones * 0x20) & ~word & highs;
  }
  for (; i < text.size(); ++i) found |= static_cast<unsigned char>(text[i]) < 0x20 ? 1 : 0;
  return found != 0;
}

// True when the lexer would take the literal's content as it is: no control
// bytes, and only the two-character escapes (\u and its surrogate rules are
// left to the lexer). The text is valid UTF-8 by now, which the lexer accepts.
bool plainContent(std::string_view content, bool escaped) {
  if (hasControlByte(content)) return false;
  if (!escaped) return true;
  for (std::size_t i = content.find('\\'); i != std::string_view::npos; i = content.find('\\', i + 2)) {
    if (i + 1 >= content.size()) return false;
    switch (content[i + 1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      default:
        return false;
    }
  }
  return true;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An escape in `content` that writes a NUL (see placeholder below).
bool hasEscapedNul(std::string_view content) {
  for (std::size_t i = content.find('\\'); i != std::string_view::npos; i = content.find('\\', i + 2)) {
    if (content.substr(i + 1, 5) == "u0000") return true;
  }
  return false;
}

// Finds the long string values by quotes and escapes alone. Up to the first
// lexical error this agrees with the lexer's tokens (outside strings no token
// holds a quote); past that point the parse fails either way. Keys (a string
// followed by a colon) stay in the text: the document's shape depends on them.
// None at all when some literal holds an escaped NUL (see placeholder below).
std::vector<cutString> findLongStrings(std::string_view text, std::size_t longString) {
  std::vector<cutString> cuts;
  for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open)) {
    const std::size_t close = jsonStringEnd(text, open);
    if (close == std::string_view::npos) break;  // unterminated: the lexer reports it
    const std::string_view content = text.substr(open + 1, close - open - 1);
    const bool escaped = content.find('\\') != std::string_view::npos;
    if (escaped && hasEscapedNul(content)) return {};
    const std::size_t begin = open;
    open = close + 1;
    if (open - begin < longString) continue;
    std::size_t next = open;
    while (next < text.size() && isJSONSpace(text[next])) ++next;
    if (next < text.size() && text[next] == ':') continue;
    if (plainContent(content, escaped)) cuts.push_back({begin, open, escaped});
  }
  return cuts;
}

// A cut value's stand-in: NUL and the cut's index. No value of the document
// can look like it, since a NUL needs the \u0000 escape, which sends the
// whole document through the lexer instead.
std::string placeholder(std::size_t index) { return std::string("\"\\u0000") + std::to_string(index) + "\""; }

std::optional<std::size_t> placeholderIndex(const std::string& value) {
  if (value.empty() || value.front() != '\0') return std::nullopt;
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(value.data() + 1, value.data() + value.size(), index);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return index;
}

std::string literalText(std::string_view literal) {
  const std::string_view content = literal.substr(1, literal.size() - 2);
  std::string text;
  text.resize_and_overwrite(content.size(), [&](char* data, std::size_t) {
    platform::adviseLargeBuffer(data, content.size());
    std::memcpy(data, content.data(), content.size());
    return content.size();
  });
  return text;
}

// Puts the cut values back where their stand-ins ended up (a duplicate key
// may have dropped some), or empty ones where `wanted` declines them.
class restorer {
 public:
  restorer(std::string_view text, const std::vector<cutString>& cuts, const std::function<bool(jsonPath)>& wanted)
      : text_(text), cuts_(cuts), wanted_(wanted) {}

  // Iterative: a request may nest values far deeper than the stack allows.
  bool walk(json& root) {
    struct pending {
      json* value;
      std::size_t depth;
      const std::string* key;
    };
    static const std::string element;
    std::vector<pending> todo = {{&root, 0, nullptr}};
    while (!todo.empty()) {
      const pending next = todo.back();
      todo.pop_back();
      path_.resize(next.depth == 0 ? 0 : next.depth - 1);
      if (next.key != nullptr) path_.push_back(*next.key);
      json& value = *next.value;
      if (value.is_object()) {
        for (auto& [key, member] : value.items()) todo.push_back({&member, next.depth + 1, &key});
      } else if (value.is_array()) {
        for (auto& member : value) todo.push_back({&member, next.depth + 1, &element});
      } else if (value.is_string() && !restore(value.get_ref<std::string&>())) {
        return false;
      }
    }
    return true;
  }

 private:
  bool restore(std::string& text) {
    const auto index = placeholderIndex(text);
    if (!index || *index >= cuts_.size()) return true;
    if (wanted_ && !wanted_(path_)) {
      text.clear();
      return true;
    }
    const auto& cut = cuts_[*index];
    const std::string_view literal = text_.substr(cut.begin, cut.end - cut.begin);
    if (!cut.escaped) {
      text = literalText(literal);
      return true;
    }
    // Escapes are the lexer's to decode: it sees this one literal alone.
    json decoded = json::parse(literal, nullptr, /*allow_exceptions=*/false);
    if (!decoded.is_string()) return false;
    text = std::move(decoded.get_ref<std::string&>());
    return true;
  }

  std::string_view text_;
  const std::vector<cutString>& cuts_;
  const std::function<bool(jsonPath)>& wanted_;
  std::vector<std::string> path_;
};

json parseValidUTF8(std::string_view text, std::size_t longString, const std::function<bool(jsonPath)>& wanted) {
  const auto cuts = text.size() < longString ? std::vector<cutString>() : findLongStrings(text, longString);
  if (cuts.empty()) return json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::string reduced;
  std::size_t from = 0;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    reduced.append(text.substr(from, cuts[i].begin - from)).append(placeholder(i));
    from = cuts[i].end;
  }
  reduced.append(text.substr(from));

  json result = json::parse(reduced, nullptr, /*allow_exceptions=*/false);
  if (result.is_discarded()) return result;
  try {
    if (!restorer(text, cuts, wanted).walk(result)) return json(json::value_t::discarded);
  } catch (const std::exception&) {
    return json(json::value_t::discarded);
  }
  return result;
}

// Four hexadecimal digits at `at`, or nothing.
std::optional<unsigned> hexQuad(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
  if (error != std::errc() || end != text.data() + at + 4) return std::nullopt;
  return value;
}

}  // namespace

std::size_t jsonStringEnd(std::string_view text, std::size_t open) {
  for (std::size_t quote = text.find('"', open + 1); quote != std::string_view::npos;
       quote = text.find('"', quote + 1)) {
    // The opening quote stops the count, so it never runs before `open`.
    std::size_t slashes = 0;
    while (text[quote - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote;
  }
  return std::string_view::npos;
}

std::optional<std::string> withinLibraryLimits(std::string_view text) {
  constexpr std::string_view replacement = "\\ufffd";
  constexpr std::string_view largest = "1.7976931348623157e308";
  std::string mended;
  std::size_t copied = 0;
  const auto replace = [&](std::size_t begin, std::size_t end, std::string_view with) {
    mended.append(text.substr(copied, begin - copied)).append(with);
    copied = end;
  };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const auto close = jsonStringEnd(text, i);
      if (close == std::string_view::npos) break;
      for (auto at = text.find("\\u", i + 1); at < close; at = text.find("\\u", at + 2)) {
        // An escaped backslash before the "u" makes it no escape.
        std::size_t slashes = 0;
        while (text[at - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 != 0) continue;
        const auto unit = hexQuad(text, at + 2);
        if (!unit || *unit < 0xD800 || *unit > 0xDFFF) continue;
        const auto low = *unit <= 0xDBFF && text.substr(at + 6, 2) == "\\u" ? hexQuad(text, at + 8) : std::nullopt;
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          at += 6;  // a whole pair
        } else {
          replace(at, at + 6, replacement);
        }
      }
      i = close + 1;
    } else if (c == '-' || isDigit(c)) {
      std::size_t end = i + (c == '-' ? 1 : 0);
      bool plainInteger = true;
      while (end < text.size() && (isDigit(text[end]) || std::string_view(".eE+-").find(text[end]) != std::string_view::npos)) {
        plainInteger = plainInteger && isDigit(text[end]);
        ++end;
      }
      // Integers of up to 19 digits fit the library's own integer types.
      if (!plainInteger || end - i > 19) {
        const std::string token(text.substr(i, end - i));
        char* parsed = nullptr;
        const double value = std::strtod(token.c_str(), &parsed);
        if (parsed == token.c_str() + token.size() && std::isinf(value)) {
          replace(i, end, c == '-' ? "-" + std::string(largest) : std::string(largest));
        }
      }
      i = end;
    } else {
      ++i;
    }
  }
  if (copied == 0) return std::nullopt;
  return mended.append(text.substr(copied));
}

json parseJSON(std::string_view text) { return parseJSONSkippingLongStrings(text, defaultLongString); }

json parseJSONSkippingLongStrings(std::string_view text, std::size_t longString,
                                  const std::function<bool(jsonPath)>& wanted) {
  // No JSON text holds a raw NUL byte, and the library's reader would take one
  // for the end of the text and accept whatever came before it.
  if (text.find('\0') != std::string_view::npos) return json(json::value_t::discarded);
  // Validating first keeps the common, valid case free of a copy.
  std::string repaired;
  std::string_view valid = text;
  if (!isValidUTF8(text)) {
    repaired = toValidUTF8(text);
    valid = repaired;
  }
  auto document = parseValidUTF8(valid, longString, wanted);
  if (!document.is_discarded()) return document;
  if (auto mended = withinLibraryLimits(valid)) return parseValidUTF8(*mended, longString, wanted);
  return document;
}

const json* findMember(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (const auto exact = object.find(key); exact != object.end()) return &*exact;
  for (const auto& [name, value] : object.items()) {
    if (equalFoldASCII(name, key)) return &value;
  }
  return nullptr;
}

std::string stringMember(const json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool readText(const json& object, std::string_view key, std::string& into) {
  into.clear();
  const json* value = findMember(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  into = value->get<std::string>();
  return true;
}

std::size_t jsonValueEnd(std::string_view text, std::size_t begin) {
  int depth = 0;
  for (std::size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = jsonStringEnd(text, i);
      if (i == std::string_view::npos) return i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace zcb
