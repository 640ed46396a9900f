// The image address the host downloads on the word of the Doubao CLI: the
// input is the reply text, and also an address on its own. Any address that
// the allow-list lets through (and so any that extractDoubaoImageURL returns)
// must be, read by hand and read by libcurl: https, no user information, a
// host name below ".doubaocdn.com" or ".byteimg.com" (not the bare domain),
// port 443 or none.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "core/url.h"
#include "curl_view.h"
#include "doubao/download.h"
#include "doubao/generate.h"
#include "fuzz_check.h"

namespace zcb::fuzz {
namespace {

constexpr std::array<std::string_view, 2> suffixes = {doubao::primaryImageDomainSuffix,
                                                      doubao::secondaryImageDomainSuffix};

bool belowAnImageDomain(std::string_view host) {
  const std::string lowered = toLowerASCII(host);
  const bool nameBytes = std::ranges::all_of(lowered, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  return nameBytes && !lowered.starts_with('.') && lowered.find("..") == std::string::npos &&
         std::ranges::any_of(suffixes, [&](std::string_view s) { return lowered.size() > s.size() && lowered.ends_with(s); });
}

// Read by hand: "https://", then the authority up to the first "/", "?" or
// "#", which holds no "@" (nor "\" or "%", which other readers may take for
// something else), a host name and at most the port 443.
bool safeByHand(std::string_view url) {
  if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) return false;
  if (toLowerASCII(url.substr(0, 8)) != "https://") return false;
  const auto rest = url.substr(8);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_of("@\\%") != std::string_view::npos) return false;
  const auto colon = authority.find(':');
  if (colon != std::string_view::npos && authority.substr(colon + 1) != "443") return false;
  return belowAnImageDomain(authority.substr(0, colon));
}

// Read by libcurl: refused outright, or the same place.
bool safeForCurl(const std::string& url) {
  const auto view = curlParse(url);
  if (!view) return true;
  return view->scheme == "https" && !view->user && !view->password && !view->options &&
         (!view->port || *view->port == "443") && belowAnImageDomain(view->host);
}

void checkAllowed(std::string_view url) {
  const auto parsed = parseURL(url);
  require(doubao::allowedDoubaoImageURL(parsed), "the address passes the allow-list");
  require(safeByHand(url), "an allowed address is https on port 443 below an image domain, read by hand");
  require(safeByHand(parsed->requestText()), "so is the address that is requested");
  require(safeForCurl(std::string(url)), "libcurl reads an allowed address the same way");
  require(safeForCurl(parsed->requestText()), "libcurl reads the requested address the same way");
}

}  // namespace
}  // namespace zcb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zcb;
  using namespace zcb::fuzz;
  const auto text = bytesOf(data, size);
  if (doubao::allowedDoubaoImageURL(parseURL(text))) checkAllowed(text);
  const std::string found = doubao::extractDoubaoImageURL(text);
  if (!found.empty()) {
    require(text.find(found) != std::string_view::npos, "the address is taken from the text");
    checkAllowed(found);
  }
  return 0;
}
