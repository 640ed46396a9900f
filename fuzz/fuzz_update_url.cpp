// The self-update payload address: the input is the address. Without the
// test switch only the service's own address passes; with it, also exactly
// "http://" + (127.0.0.1 | localhost) + an optional ":" and digits + the
// payload path, nothing more, and libcurl must read such an address as that
// host, that path and no user, query or fragment.
#include <algorithm>

#include "curl_view.h"
#include "fuzz_check.h"
#include "update/payload_url.h"

namespace zcb::fuzz {
namespace {

bool localTestURL(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  url.remove_prefix(7);
  bool hostFound = false;
  for (const std::string_view host : {"127.0.0.1", "localhost"}) {
    if (url.starts_with(host)) {
      url.remove_prefix(host.size());
      hostFound = true;
      break;
    }
  }
  if (!hostFound) return false;
  if (url.starts_with(':')) {
    url.remove_prefix(1);
    while (!url.empty() && url.front() >= '0' && url.front() <= '9') url.remove_prefix(1);
  }
  return url == update::updatePayloadPath();
}

}  // namespace
}  // namespace zcb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zcb;
  using namespace zcb::fuzz;
  const auto url = bytesOf(data, size);
  const bool service = url == update::defaultUpdatePayloadURL();
  const bool plain = update::validUpdateURL(url, false);
  const bool withSwitch = update::validUpdateURL(url, true);
  require(plain == service, "without the switch only the service's address");
  require(withSwitch == (service || localTestURL(url)), "with it, also exactly the local test addresses");

  if (withSwitch) {
    const auto view = curlParse(std::string(url));
    require(!view || ((view->scheme == "https" || view->scheme == "http") && !view->user && !view->password &&
                      !view->query && !view->fragment && view->path == update::updatePayloadPath()),
            "libcurl reads the payload path with no user, query or fragment");
    require(!view || service || view->host == "127.0.0.1" || view->host == "localhost",
            "libcurl reads a test address as this machine");
  }
  return 0;
}
