#include <windows.h>

#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "platform/http.h"
#include "platform/proxy_list.h"
#include "platform/win32_text.h"

namespace zcb::platform {

namespace {

constexpr DWORD pieceSize = 64 * 1024;

bool isRedirectStatus(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "error 12007 (The server name or address could not be resolved)". WinHTTP's
// own messages live in winhttp.dll, the rest in the system's table.
std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD size =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = "error " + std::to_string(code);
  if (size != 0 && buffer != nullptr) {
    std::wstring_view message(buffer, size);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
      message.remove_suffix(1);
    }
    text += " (" + win32::narrow(message) + ")";
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  return text;
}

// What the request goes to, as WinHTTP takes it.
struct target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query; the fragment never goes to a server
};

std::expected<target, std::string> crackURL(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    const DWORD error = ::GetLastError();
    const char* kind = error == ERROR_WINHTTP_UNRECOGNIZED_SCHEME ? "unsupported URL scheme" : "invalid URL";
    return std::unexpected(std::string(kind) + ": " + errorText(error));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return std::unexpected("unsupported URL scheme: only http and https are fetched");
  }
  if (parts.dwHostNameLength == 0) return std::unexpected("invalid URL: no host");
  target where;
  where.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  where.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  where.port = parts.nPort;
  // The query follows the path in the same string.
  if (parts.lpszUrlPath != nullptr) where.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) where.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  where.object = where.object.substr(0, where.object.find(L'#'));
  if (!where.object.starts_with(L'/')) where.object.insert(0, L"/");
  return where;
}

// Windows treats environment names without case, so HTTPS_PROXY also finds
// https_proxy.
std::string environmentValue(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
  if (got == 0 || got >= size) return {};
  value.resize(got);
  return std::string(trimSpace(win32::narrow(value)));
}

// The usual NO_PROXY conventions: "*" alone for every host, otherwise
// comma-separated names that match themselves and every name below them (a
// leading dot changes nothing). Decided here rather than by WinHTTP's bypass
// list, whose patterns mean something else, and so that a failure can say
// whether the proxy was in the way.
bool bypassesProxy(std::string_view host, std::string_view noProxy) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    auto entry = trimSpace(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry == "*") return true;
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    if (equalFoldASCII(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equalFoldASCII(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// Closes a WinHTTP handle at the end of its scope.
class internetHandle {
 public:
  explicit internetHandle(HINTERNET h = nullptr) : h_(h) {}
  internetHandle(const internetHandle&) = delete;
  internetHandle& operator=(const internetHandle&) = delete;
  ~internetHandle() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  [[nodiscard]] HINTERNET get() const { return h_; }
  [[nodiscard]] explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// The proxy of one exchange, and where it came from.
struct proxySetting {
  std::string server;  // "host:port" as WinHTTP takes it; empty to go direct
  std::wstring user;   // from a variable's user information, percent-decoded
  std::wstring password;
  bool fromSettings = false;  // the Windows settings, which carry no credentials
  // Why the settings' configuration script was not used, for the words of
  // a failure: the request then went as if there were none.
  std::string scriptProblem;
};

// "%40" and the like as the bytes they stand for, read as UTF-8.
std::wstring unescapedCredential(std::string_view text) {
  std::string bytes(text);
  DWORD size = static_cast<DWORD>(bytes.size() + 1);
  if (FAILED(::UrlUnescapeA(bytes.data(), nullptr, &size, URL_UNESCAPE_INPLACE))) return win32::widen(text);
  bytes.resize(std::strlen(bytes.c_str()));
  return win32::widen(bytes);
}

bool isSchemeName(std::string_view text) {
  return !text.empty() && text.size() <= 16 && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// A proxy as a variable or the settings write it: "[http://][user:password@]
// host:port[/]". WinHTTP speaks plain HTTP to a proxy and nothing else: a
// TLS or SOCKS proxy is refused rather than spoken to as if it were an HTTP
// one. A failure's words never repeat the value, which may hold a password.
std::expected<proxySetting, std::string> parseProxy(std::string_view value, const std::string& origin) {
  std::string_view rest = value;
  if (const auto separator = rest.find("://"); separator != std::string_view::npos) {
    const auto scheme = toLowerASCII(rest.substr(0, separator));
    if (scheme != "http") {
      return std::unexpected(isSchemeName(scheme) ? "unsupported proxy scheme \"" + scheme + "\" in " + origin +
                                                        ": WinHTTP speaks only to plain HTTP proxies"
                                                  : "unsupported proxy scheme in " + origin + ": not a proxy URL");
    }
    rest.remove_prefix(separator + 3);
  }
  proxySetting proxy;
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto credentials = authority.substr(0, at);
    const auto colon = credentials.find(':');
    proxy.user = unescapedCredential(credentials.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = unescapedCredential(credentials.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return std::unexpected("proxy URL in " + origin + " names no proxy host");
  proxy.server = std::string(authority);
  return proxy;
}

// The variables that decide the proxy when any of them is set; the Windows
// settings count only when none is.
constexpr const wchar_t* proxyVariables[] = {L"HTTPS_PROXY", L"HTTP_PROXY", L"NO_PROXY"};

// The proxy for this target as the variables name it. WinHTTP reads no
// environment, so they are read here.
std::expected<proxySetting, std::string> proxyFromVariables(const target& where) {
  const wchar_t* variable = where.secure ? L"HTTPS_PROXY" : L"HTTP_PROXY";
  const auto value = environmentValue(variable);
  if (value.empty() || bypassesProxy(win32::narrow(where.host), environmentValue(L"NO_PROXY"))) {
    return proxySetting{};
  }
  return parseProxy(value, win32::narrow(variable));
}

std::string_view schemeOf(const target& where) { return where.secure ? "https" : "http"; }

// WinHTTP's lists of proxies and of hosts that bypass them, as the settings
// or a configuration script give them, applied to this target.
std::expected<proxySetting, std::string> proxyFromLists(const target& where, const std::wstring& proxies,
                                                        const std::wstring& bypass, const std::string& origin) {
  const auto list = win32::narrow(proxies);
  const auto entry = proxyListEntry(list, schemeOf(where));
  if (!entry || bypassListNames(win32::narrow(bypass), schemeOf(where), win32::narrow(where.host), where.port)) {
    return proxySetting{};
  }
  auto proxy = parseProxy(*entry, origin);
  if (proxy) {
    // Credentials come only from a variable: the settings have no place for
    // them, and WinHTTP would not read them from a proxy's name.
    proxy->user.clear();
    proxy->password.clear();
    proxy->fromSettings = true;
  }
  return proxy;
}

// How long the settings' automatic configuration may take before the
// request goes on without it: detection, which finds nothing on most
// networks, briefly; a script the user named, a little longer.
constexpr auto detectionLimit = std::chrono::seconds(5);
constexpr auto scriptLimit = std::chrono::seconds(10);

// One WinHttpGetProxyForUrl call. It blocks, and neither a timeout nor a
// closed handle ends it everywhere (Wine downloads the script with limits of
// its own), so it runs on a thread of its own that owns this state with the
// caller; a caller that stops waiting simply drops its share.
struct autoProxyCall {
  std::wstring url;
  DWORD flags = 0;
  std::wstring scriptURL;
  DWORD limitMilliseconds = 0;
  win32::handle finished{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // Written before `finished` is set.
  bool answered = false;
  DWORD error = 0;
  std::wstring proxies;  // empty: go direct
  std::wstring bypass;
};

DWORD WINAPI runAutoProxyCall(void* parameter) {
  const std::unique_ptr<std::shared_ptr<autoProxyCall>> share(static_cast<std::shared_ptr<autoProxyCall>*>(parameter));
  autoProxyCall& call = **share;
  const internetHandle session(
      ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    call.error = ::GetLastError();
  } else {
    const int limit = static_cast<int>(call.limitMilliseconds);
    ::WinHttpSetTimeouts(session.get(), limit, limit, limit, limit);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = call.flags;
    if ((call.flags & WINHTTP_AUTOPROXY_AUTO_DETECT) != 0) {
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if ((call.flags & WINHTTP_AUTOPROXY_CONFIG_URL) != 0) options.lpszAutoConfigUrl = call.scriptURL.c_str();
    // The user's sign-in is never offered to a script's server.
    options.fAutoLogonIfChallenged = FALSE;
    WINHTTP_PROXY_INFO info{};
    if (::WinHttpGetProxyForUrl(session.get(), call.url.c_str(), &options, &info)) {
      call.answered = true;
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
        call.proxies = info.lpszProxy;
        if (info.lpszProxyBypass != nullptr) call.bypass = info.lpszProxyBypass;
      }
    } else {
      call.error = ::GetLastError();
    }
    if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
  }
  ::SetEvent(call.finished.get());
  return 0;
}

// What automatic configuration answered for a URL, or why it gave nothing.
struct autoProxyAnswer {
  bool answered = false;
  std::wstring proxies;
  std::wstring bypass;
  std::string problem;  // when it did not answer
};

autoProxyAnswer noAnswer(std::string problem) {
  autoProxyAnswer answer;
  answer.problem = std::move(problem);
  return answer;
}

// Asks WinHTTP, waiting at most `limit`; nothing when `ctx` ended first.
std::optional<autoProxyAnswer> askAutoProxy(const Context& ctx, HANDLE stop, const std::wstring& url, DWORD flags,
                                            const std::wstring& scriptURL, std::chrono::milliseconds limit) {
  const auto until = Context::clock::now() + limit;
  auto call = std::make_shared<autoProxyCall>();
  call->url = url;
  call->flags = flags;
  call->scriptURL = scriptURL;
  call->limitMilliseconds = static_cast<DWORD>(limit.count());
  if (!call->finished) return noAnswer(errorText(::GetLastError()));
  auto share = std::make_unique<std::shared_ptr<autoProxyCall>>(call);
  const win32::handle thread(::CreateThread(nullptr, 0, runAutoProxyCall, share.get(), 0, nullptr));
  if (!thread) return noAnswer(errorText(::GetLastError()));
  (void)share.release();  // the thread's now

  const HANDLE events[] = {call->finished.get(), stop};
  while (true) {
    auto end = until;
    if (const auto deadline = ctx.deadline()) end = std::min(end, *deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Context::clock::now()).count();
    const DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(std::max<long long>(left, 0)));
    if (ctx.done()) return std::nullopt;
    if (woke == WAIT_OBJECT_0) break;
    if (woke == WAIT_FAILED) return noAnswer(errorText(::GetLastError()));
    if (Context::clock::now() >= until) {
      return noAnswer("no answer within " + std::to_string(limit.count() / 1000) + " s");
    }
  }
  if (!call->answered) return noAnswer(errorText(call->error));
  autoProxyAnswer answer;
  answer.answered = true;
  answer.proxies = call->proxies;
  answer.bypass = call->bypass;
  return answer;
}

// The proxy for this target as the current user's Windows settings name it,
// in the order Windows applies them: automatic detection, then the
// configuration script, then the fixed proxy with its bypass list, else
// none. Detection that finds nothing is the usual case and goes on quietly;
// a script that cannot be used is remembered for the words of a failure.
// nullopt when `ctx` ended during the automatic configuration.
std::optional<std::expected<proxySetting, std::string>> proxyFromSettings(const Context& ctx, HANDLE stop,
                                                                          const target& where,
                                                                          const std::wstring& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return proxySetting{};
  const auto take = [](LPWSTR text) {
    std::wstring value = text != nullptr ? text : L"";
    if (text != nullptr) ::GlobalFree(text);
    return value;
  };
  const auto scriptURL = take(config.lpszAutoConfigUrl);
  const auto proxies = take(config.lpszProxy);
  const auto bypass = take(config.lpszProxyBypass);

  if (config.fAutoDetect) {
    const auto found = askAutoProxy(ctx, stop, url, WINHTTP_AUTOPROXY_AUTO_DETECT, {}, detectionLimit);
    if (!found) return std::nullopt;
    if (found->answered) {
      return proxyFromLists(where, found->proxies, found->bypass, "the proxy that Windows detected");
    }
  }
  std::string scriptProblem;
  if (!scriptURL.empty()) {
    const auto found = askAutoProxy(ctx, stop, url, WINHTTP_AUTOPROXY_CONFIG_URL, scriptURL, scriptLimit);
    if (!found) return std::nullopt;
    if (found->answered) {
      return proxyFromLists(where, found->proxies, found->bypass, "the proxy configuration script of Windows");
    }
    scriptProblem = "the proxy configuration script of the Windows settings could not be used: " + found->problem;
  }
  auto proxy = proxies.empty() ? proxySetting{} : proxyFromLists(where, proxies, bypass, "the Windows proxy settings");
  if (proxy) proxy->scriptProblem = std::move(scriptProblem);
  return proxy;
}

// What WinHTTP's notifications report about the call in flight. WinHTTP runs
// asynchronously so that the calling thread only ever waits on events it can
// leave at once: closing a handle does not interrupt a blocked synchronous
// call everywhere (Wine's does not). A call may still finish after the
// exchange was left, so this state, read buffer included, lives until the
// request handle's last notification.
struct requestState {
  std::mutex mu;
  win32::handle completed{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  DWORD status = 0;  // the notification that ended the last call
  DWORD error = 0;   // with WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  DWORD count = 0;   // bytes available or read
  DWORD secureFailure = 0;
  std::vector<char> buffer = std::vector<char>(pieceSize);
  std::shared_ptr<requestState> self;  // held for WinHTTP until the handle closes
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* information, DWORD length) {
  auto* state = reinterpret_cast<requestState*>(context);
  if (state == nullptr) return;
  const auto number = [&]() -> DWORD {
    return information != nullptr && length >= sizeof(DWORD) ? *static_cast<const DWORD*>(information) : 0;
  };
  std::shared_ptr<requestState> last;
  std::lock_guard lock(state->mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      last = std::move(state->self);  // released after the lock
      return;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      state->secureFailure = number();
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      state->error = information != nullptr ? static_cast<const WINHTTP_ASYNC_RESULT*>(information)->dwError
                                            : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      state->count = number();
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      state->count = length;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    default:
      return;
  }
  state->status = status;
  ::SetEvent(state->completed.get());
}

// The failed checks come as flags of the secure-failure notification; a
// bare error code names one of them.
std::string certificateProblem(DWORD flags, DWORD code) {
  const std::tuple<DWORD, DWORD, const char*> details[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_INVALID_CA,
       "issued by an authority that is not trusted"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
       "made out to another host name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
       "expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, ERROR_WINHTTP_SECURE_CERT_REVOKED, "revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, ERROR_WINHTTP_SECURE_CERT_REV_FAILED,
       "revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE,
       "not meant for server authentication"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, ERROR_WINHTTP_SECURE_INVALID_CERT, "invalid"},
  };
  std::string text = "certificate problem";
  const char* separator = ": ";
  for (const auto& [flag, flagCode, detail] : details) {
    if ((flags & flag) == 0 && code != flagCode) continue;
    text += separator;
    text += detail;
    separator = ", ";
  }
  return text;
}

// What went wrong, in words a caller can classify, followed by the step and
// WinHTTP's own error.
std::string failureText(const target& where, const std::string& proxy, std::string_view step, DWORD code,
                        DWORD secure) {
  const std::string host = win32::narrow(where.host);
  std::string kind;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      kind =
          proxy.empty() ? "operation timed out waiting for " + host : "operation timed out waiting for proxy " + proxy;
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      kind = proxy.empty() ? "could not resolve host " + host : "could not resolve proxy " + proxy;
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      kind = proxy.empty() ? "failed to connect to " + host + ":" + std::to_string(where.port)
                           : "failed to connect to proxy " + proxy;
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      kind = proxy.empty() ? "connection reset by " + host : "connection reset (through proxy " + proxy + ")";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      kind = certificateProblem(secure, code) + " (" + host + ")";
      break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      if ((secure & ~WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) != 0) {
        kind = certificateProblem(secure, code) + " (" + host + ")";
      } else {
        // Wine reports a refused certificate this way as well, with no
        // details; through a proxy, a refused tunnel ends here too.
        kind = "TLS error: no secure connection to " + host + (proxy.empty() ? "" : " through proxy " + proxy) +
               " (certificate not accepted or handshake failed)";
      }
      break;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      kind = host + " asks for a client certificate";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
      kind = "certificate problem with proxy " + proxy;
      break;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY:
      kind = "proxy " + proxy + " asks for a client certificate";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      kind = proxy.empty() ? "invalid answer from " + host : "invalid answer from " + host + " or proxy " + proxy;
      break;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      kind = "the transfer was cancelled";
      break;
    default:
      kind = proxy.empty() ? "HTTP transfer failed" : "HTTP transfer through proxy " + proxy + " failed";
      break;
  }
  return kind + ": " + std::string(step) + ": " + errorText(code);
}

// A header's value, or nothing when the head has no such header.
std::optional<std::wstring> headerValue(HINTERNET request, DWORD query) {
  DWORD size = 0;
  if (::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                            WINHTTP_NO_HEADER_INDEX)) {
    return std::wstring();
  }
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

// A declared length that is not a plain number counts as none.
std::optional<std::uint64_t> parseLength(const std::wstring& text) {
  const auto narrowed = win32::narrow(text);
  const auto trimmed = trimSpace(narrowed);
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), length);
  if (error != std::errc() || end != trimmed.data() + trimmed.size() || trimmed.empty()) return std::nullopt;
  return length;
}

// The Location made absolute against the request's URL, or empty when it
// cannot be read as a URL. Spaces are escaped so that it reads as one; a target
// of another scheme is left for the caller to refuse.
std::string redirectTarget(const std::wstring& base, const std::wstring& location) {
  if (trimSpace(win32::narrow(location)).empty()) return {};
  std::wstring combined(base.size() + location.size() + 64, L'\0');
  auto size = static_cast<DWORD>(combined.size());
  HRESULT result = ::UrlCombineW(base.c_str(), location.c_str(), combined.data(), &size, URL_ESCAPE_SPACES_ONLY);
  if (result == E_POINTER) {
    combined.resize(size);  // now the length needed, terminator included
    result = ::UrlCombineW(base.c_str(), location.c_str(), combined.data(), &size, URL_ESCAPE_SPACES_ONLY);
  }
  if (FAILED(result)) return {};
  combined.resize(size);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  if (!::WinHttpCrackUrl(combined.c_str(), size, 0, &parts) && ::GetLastError() != ERROR_WINHTTP_UNRECOGNIZED_SCHEME) {
    return {};
  }
  return win32::narrow(combined);
}

// Sets the proxy's credentials for the strongest scheme its challenge offers.
bool answerProxyChallenge(HINTERNET request, const proxySetting& proxy) {
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!::WinHttpQueryAuthSchemes(request, &supported, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY) {
    return false;
  }
  for (const DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                             WINHTTP_AUTH_SCHEME_BASIC}) {
    if ((supported & scheme) != 0) {
      return ::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, proxy.user.c_str(),
                                     proxy.password.c_str(), nullptr);
    }
  }
  return false;
}

}  // namespace

std::expected<httpHead, httpFailure> httpGet(const Context& ctx, const httpExchange& exchange) {
  const auto url = win32::widen(exchange.url);
  const auto where = crackURL(url);
  if (!where) return std::unexpected(httpFailure{where.error(), false});
  bool afterHead = false;
  const auto ended = [&] {
    const char* text = ctx.reason() == EndReason::cancelled ? "the transfer was cancelled"
                                                            : "operation timed out: the transfer's time limit passed";
    return httpFailure{text, afterHead};
  };
  if (ctx.done()) return std::unexpected(ended());
  // Set from the cancelling thread; deadlines are waited for directly.
  const win32::handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) {
    return std::unexpected(httpFailure{"HTTP transfer failed: create an event: " + errorText(::GetLastError())});
  }
  const auto watch = ctx.watchEnd([event = stop.get()] { ::SetEvent(event); });

  std::expected<proxySetting, std::string> setting;
  if (std::ranges::any_of(proxyVariables, [](const wchar_t* name) { return !environmentValue(name).empty(); })) {
    setting = proxyFromVariables(*where);
  } else if (auto fromSettings = proxyFromSettings(ctx, stop.get(), *where, url)) {
    setting = std::move(*fromSettings);
  } else {
    return std::unexpected(ended());
  }
  if (!setting) return std::unexpected(httpFailure{setting.error(), false});
  const std::string& proxy = setting->server;
  const auto wideProxy = win32::widen(proxy);
  // A failure after a script that could not be used says so: the script may
  // be why nothing got through.
  const auto withScriptProblem = [&](std::string text) {
    return setting->scriptProblem.empty() ? text : text + " (" + setting->scriptProblem + ")";
  };

  auto state = std::make_shared<requestState>();
  const auto failure = [&](std::string_view step, DWORD code, DWORD secure) {
    return httpFailure{withScriptProblem(failureText(*where, proxy, step, code, secure)), afterHead};
  };
  const auto failed = [&](std::string_view step, DWORD code = ::GetLastError()) {
    std::lock_guard lock(state->mu);
    return std::unexpected(failure(step, code, state->secureFailure));
  };

  // No agent name: WinHTTP then sends no User-Agent, and nothing but its
  // defaults goes out (no Accept-Encoding, so the body is what the server sent).
  const internetHandle session(::WinHttpOpen(
      nullptr, proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
      proxy.empty() ? WINHTTP_NO_PROXY_NAME : wideProxy.c_str(), WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) return failed("open a WinHTTP session");
  const internetHandle connection(::WinHttpConnect(session.get(), where->host.c_str(), where->port, 0));
  if (!connection) return failed("connect");
  const internetHandle request(::WinHttpOpenRequest(connection.get(), L"GET", where->object.c_str(), nullptr,
                                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                    where->secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return failed("open the request");
  const auto deadline = ctx.deadline();
  const auto millisecondsLeft = [&] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 0x7ffffffe));
  };
  if (deadline) {
    // WinHTTP's own limits as well: they also end, soon after, a call that an
    // abandoned exchange leaves running inside WinHTTP. 0 would mean none.
    const int limit = std::max(millisecondsLeft(), 1);
    ::WinHttpSetTimeouts(request.get(), limit, limit, limit, limit);
    DWORD responseLimit = limit;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseLimit, sizeof responseLimit);
  }
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
    return failed("turn off redirects");
  }
  auto context = reinterpret_cast<DWORD_PTR>(state.get());
  if (!state->completed || !::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
      ::WinHttpSetStatusCallback(
          request.get(), onStatus,
          WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return failed("watch the request");
  }
  state->self = state;

  // Waits for the call just started to complete, or for the context to end
  // first; leaving then closes the request, which abandons the call.
  const auto await = [&](std::string_view step) -> std::optional<httpFailure> {
    const HANDLE events[] = {state->completed.get(), stop.get()};
    while (true) {
      const DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, deadline ? millisecondsLeft() : INFINITE);
      if (woke == WAIT_OBJECT_0) break;
      if (woke == WAIT_FAILED) return failure("wait for WinHTTP", ::GetLastError(), 0);
      if (ctx.done()) return ended();
    }
    std::lock_guard lock(state->mu);
    if (state->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
      return failure(step, state->error, state->secureFailure);
    }
    return std::nullopt;
  };

  DWORD status = 0;
  // Through a proxy a 407 can only be the proxy's own answer, whether to the
  // request itself or to the CONNECT of a tunnel. The credentials of the
  // proxy's URL answer its challenge, once: WinHTTP carries on a scheme of
  // several rounds by itself, so a second 407 means they were refused. A
  // proxy of the Windows settings gets none from here: the settings hold
  // none, and WinHTTP's own policy on the Windows sign-in stays as it is.
  for (bool answered = false;; answered = true) {
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                              context)) {
      return failed("send the request");
    }
    if (auto problem = await("send the request")) return std::unexpected(*problem);
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) return failed("receive the answer");
    if (auto problem = await("receive the answer")) return std::unexpected(*problem);
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return failed("read the status");
    }
    if (status != 407 || proxy.empty()) break;
    const auto refused = [&](std::string_view why) {
      return std::unexpected(httpFailure{"proxy " + proxy + " " + std::string(why) + " (HTTP 407)", false});
    };
    if (setting->fromSettings) return refused("asks for credentials, which the Windows proxy settings cannot give");
    if (setting->user.empty()) return refused("asks for credentials, and its URL gives none");
    if (answered) return refused("refused the credentials of its URL");
    if (!answerProxyChallenge(request.get(), *setting)) {
      return refused("asks for credentials in a way WinHTTP cannot give");
    }
  }

  httpHead head;
  head.status = static_cast<int>(status);
  if (const auto length = headerValue(request.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
    head.contentLength = parseLength(*length);
  }
  if (isRedirectStatus(status)) {
    if (const auto location = headerValue(request.get(), WINHTTP_QUERY_LOCATION)) {
      head.redirect = redirectTarget(url, *location);
    }
  }
  afterHead = true;
  if (exchange.acceptHead && !exchange.acceptHead(head)) return head;

  std::uint64_t received = 0;
  while (true) {
    if (!::WinHttpQueryDataAvailable(request.get(), nullptr)) return failed("wait for the body");
    if (auto problem = await("wait for the body")) return std::unexpected(*problem);
    DWORD available = 0;
    {
      std::lock_guard lock(state->mu);
      available = state->count;
    }
    if (available == 0) break;
    if (!::WinHttpReadData(request.get(), state->buffer.data(), std::min(available, pieceSize), nullptr)) {
      return failed("read the body");
    }
    if (auto problem = await("read the body")) return std::unexpected(*problem);
    DWORD got = 0;
    {
      std::lock_guard lock(state->mu);
      got = state->count;
    }
    if (got == 0) break;
    received += got;
    if (exchange.acceptBody && !exchange.acceptBody(std::string_view(state->buffer.data(), got))) return head;
  }
  if (head.contentLength && received < *head.contentLength) {
    return std::unexpected(httpFailure{"connection closed early: " + std::to_string(received) + " of " +
                                           std::to_string(*head.contentLength) + " bytes of the body arrived",
                                       true});
  }
  return head;
}

}  // namespace zcb::platform
