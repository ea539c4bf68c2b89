/*
 * Classifies bytes through two 256-entry tables built at compile time, so testing a character is a
 * single indexed load. The loops read text as unsigned char because a negative char would index
 * outside a table. Case mapping covers ASCII letters only and ignores the locale.
 */
#include "http/token.hpp"

#include <array>

namespace http {
namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kToken = makeTokenTable();

constexpr std::array<bool, 256> makeHostHeaderTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kHostHeader = makeHostHeaderTable();

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

bool isTokenChar(unsigned char c) { return kToken[c]; }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kToken[c]) return false;
  return true;
}

void canonicalizeHeaderName(char* p, size_t n) {
  bool up = true;
  for (size_t i = 0; i < n; ++i) {
    p[i] = up ? upper(p[i]) : lower(p[i]);
    // Testing the byte just rewritten works because neither case mapping alters "-".
    up = p[i] == '-';
  }
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Equal lengths let the loop index both views by the size of `a`.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool hasToken(std::string_view value, std::string_view token) {
  auto isSep = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && isSep(value[i])) ++i;
    size_t start = i;
    while (i < value.size() && !isSep(value[i])) ++i;
    // Whole runs are compared: "keep-alive, Close" yields "keep-alive" and then "Close", which
    // matches "close", while "closed" would not. An empty run is skipped, so an empty `token`
    // never matches.
    if (i > start && equalFoldAscii(value.substr(start, i - start), token)) return true;
  }
  return false;
}

// An empty value passes, as do bytes from 0x80 up.
bool isValidFieldValue(std::string_view value) {
  for (unsigned char c : value)
    if (!isFieldValueChar(c)) return false;
  return true;
}

bool isValidHostHeader(std::string_view value) {
  for (unsigned char c : value)
    if (!kHostHeader[c]) return false;
  return true;
}

// For " \t" the first loop moves b to 2, equal to e, so the second stops at once and the result is
// empty. The view points into the caller's bytes.
std::string_view trimOws(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace http
